#!/usr/bin/env python3
"""Stand-in for the maker's feedback endpoint, for tests only: records every
request and answers POSTs with the status it is told to give.

Options:
  --port N     listen on 127.0.0.1:N (0 picks one; printed as "PORT <n>")
  --log FILE   append one JSON line per request (method, path, content_type, body)
  --status C   status of every reply (default 200)
"""

import argparse
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--log", default="")
    p.add_argument("--status", type=int, default=200)
    args = p.parse_args()

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *_):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode("utf-8", "replace")
            if args.log:
                entry = {"method": "POST", "path": self.path,
                         "content_type": self.headers.get("Content-Type", ""), "body": body}
                with open(args.log, "a") as f:
                    f.write(json.dumps(entry) + "\n")
            reply = json.dumps({"received": True}).encode()
            self.send_response(args.status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
