#!/usr/bin/env python3
"""Stand-in for a model download host, for tests and benchmarks only.

GET /model/NAME?size=N[&...]  N bytes of the pattern bytes(range(256)) repeated
    nolength=1   no Content-Length; the body ends when the connection closes
    type=T       Content-Type T (default application/octet-stream)
    truncate=M   announces N bytes, sends M and closes
    rate=B       about B bytes a second, in pieces of B/20
    stall=S      after the first half, S seconds without a byte
GET /redirect/CODE?to=PATH    reply CODE with Location PATH
GET /status/CODE              reply CODE with a short text

GET /file                    with --file PATH: that file, sent by sendfile
GET any other path           with --any N: N pattern bytes, else 404

Options: --port N (0 picks one; printed as "PORT <n>"), --log FILE (one JSON
line per request: method, path), --any N, --file PATH.
"""

import argparse
import json
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

BLOCK = bytes(range(256)) * 4096  # 1 MiB


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--log", default="")
    p.add_argument("--any", type=int, default=-1)
    p.add_argument("--file", default="")
    args = p.parse_args()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def short(self, code, text, extra=()):
            body = text.encode()
            self.send_response(code)
            for k, v in extra:
                self.send_header(k, v)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def write_bytes(self, count, rate):
            piece = max(1, rate // 20) if rate else len(BLOCK)
            while count > 0:
                n = min(piece, count, len(BLOCK))
                self.wfile.write(memoryview(BLOCK)[:n])
                self.wfile.flush()
                count -= n
                if rate:
                    time.sleep(n / rate)  # a slow link: the bytes come at the asked rate

        def send_pattern(self, count, rate, stall):
            first = count // 2 if stall else count
            self.write_bytes(first, rate)
            if stall:
                time.sleep(stall)  # a link that stalls halfway
                self.write_bytes(count - first, rate)

        def do_GET(self):
            url = urlsplit(self.path)
            q = {k: v[0] for k, v in parse_qs(url.query).items()}
            if args.log:
                with open(args.log, "a") as f:
                    f.write(json.dumps({"method": "GET", "path": self.path}) + "\n")
            parts = url.path.strip("/").split("/")
            if parts[0] == "redirect":
                self.short(int(parts[1]), "moved", [("Location", q.get("to", "/"))])
                return
            if parts[0] == "status":
                self.short(int(parts[1]), "status " + parts[1])
                return
            if parts[0] == "file" and args.file:
                with open(args.file, "rb") as f:
                    size = os.fstat(f.fileno()).st_size
                    self.send_response(200)
                    self.send_header("Content-Type", "application/octet-stream")
                    self.send_header("Content-Length", str(size))
                    self.end_headers()
                    self.wfile.flush()
                    self.connection.sendfile(f)
                return
            if parts[0] != "model" and args.any < 0:
                self.short(404, "not found")
                return
            size = int(q.get("size", "1024")) if parts[0] == "model" else args.any
            send = int(q.get("truncate", size))
            self.send_response(200)
            self.send_header("Content-Type", q.get("type", "application/octet-stream"))
            if q.get("nolength") == "1":
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(size))
            self.end_headers()
            try:
                self.send_pattern(send, int(q.get("rate", "0")), float(q.get("stall", "0")))
                self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                return
            if send < size:
                self.close_connection = True

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
