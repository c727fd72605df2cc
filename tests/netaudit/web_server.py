#!/usr/bin/env python3
"""Stand-in for an internet server, for tests only: plain HTTP/1.1 replies,
redirects of every kind and a reply whose body waits.

Paths:
  /status/N            reply N with the body "status N"
  /redirect/N?to=URL   reply N (301, 302, 303, 307, 308) with Location URL
  /loop                302 back to /loop
  /slow                headers at once, the body only after /release was asked
  /release             lets /slow send its body
  /big/N               N bytes of "x"

Options:
  --port N   listen on 127.0.0.1:N (0 picks one; printed as "PORT <n>")
  --log FILE append one JSON line per request (method, path, headers, body)
"""

import argparse
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--log", default="")
    args = p.parse_args()
    released = threading.Event()
    log_lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def record(self, body):
            if not args.log:
                return
            line = json.dumps({"method": self.command, "path": self.path,
                               "headers": {k.lower(): v for k, v in self.headers.items()},
                               "body": body.decode("utf-8", "replace")})
            with log_lock, open(args.log, "a") as f:
                f.write(line + "\n")

        def reply(self, status, body=b"", headers=()):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            self.record(body)
            url = urlsplit(self.path)
            parts = url.path.strip("/").split("/")
            if parts[0] == "status" and len(parts) == 2:
                code = int(parts[1])
                self.reply(code, ("status %d" % code).encode())
            elif parts[0] == "redirect" and len(parts) == 2:
                target = parse_qs(url.query).get("to", ["/status/200"])[0]
                self.reply(int(parts[1]), b"moved", [("Location", target)])
            elif parts[0] == "loop":
                self.reply(302, b"again", [("Location", "/loop")])
            elif parts[0] == "slow":
                payload = b"finally"
                self.send_response(200)
                self.send_header("Content-Length", str(len(payload)))
                self.end_headers()
                self.wfile.flush()
                released.wait(30)
                self.wfile.write(payload)
            elif parts[0] == "release":
                released.set()
                self.reply(200, b"released")
            elif parts[0] == "big" and len(parts) == 2:
                self.reply(200, b"x" * int(parts[1]))
            else:
                self.reply(404, b"not found")

        do_GET = handle_any
        do_POST = handle_any
        do_PUT = handle_any
        do_DELETE = handle_any

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
