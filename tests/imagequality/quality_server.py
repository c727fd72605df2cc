#!/usr/bin/env python3
"""Stand-in for the image-quality service of the AI inference server, for
tests only. It speaks POST /quality/score exactly as the real server does:
request {"path": "<absolute image path>"} with Content-Type application/json
and the per-run secret in X-AI-Secret; reply 200 with a score object, or 503
when the capability is missing.

Options:
  --port N           listen on 127.0.0.1:N (0 picks a free port); the chosen
                     port is printed as "PORT <n>" on standard output
  --log FILE         append one JSON line per request (path, secret, headers)
  --secret S         answer 403 to requests whose X-AI-Secret differs
  --score NAME=V     overall score V for an image whose file name is NAME
  --default V        overall score of every other image (default 0.5)
  --status CODE      answer every request with this status ...
  --body TEXT        ... and this body (also used with status 200)
  --delay SECONDS    wait this long before answering
"""

import argparse
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOG_LOCK = threading.Lock()


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--log", default="")
    p.add_argument("--secret", default=None)
    p.add_argument("--score", action="append", default=[])
    p.add_argument("--default", type=float, default=0.5)
    p.add_argument("--status", type=int, default=200)
    p.add_argument("--body", default=None)
    p.add_argument("--delay", type=float, default=0.0)
    return p.parse_args()


ARGS = parse_args()
SCORES = {}
for item in ARGS.score:
    name, _, value = item.partition("=")
    SCORES[name] = float(value)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, body, content_type="application/json"):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        try:
            request = json.loads(raw.decode("utf-8"))
        except ValueError:
            request = None
        entry = {
            "route": self.path,
            "body": raw.decode("utf-8", "replace"),
            "path": request.get("path") if isinstance(request, dict) else None,
            "secret": self.headers.get("X-AI-Secret"),
            "content_type": self.headers.get("Content-Type"),
        }
        if ARGS.log:
            with LOG_LOCK, open(ARGS.log, "a") as f:
                f.write(json.dumps(entry) + "\n")
        if ARGS.delay:
            time.sleep(ARGS.delay)
        if self.path != "/quality/score":
            return self.reply(404, "not found", "text/plain")
        if ARGS.secret is not None and entry["secret"] != ARGS.secret:
            return self.reply(403, "forbidden", "text/plain")
        if not isinstance(request, dict) or not isinstance(request.get("path"), str):
            return self.reply(400, "bad request", "text/plain")
        if ARGS.status != 200 or ARGS.body is not None:
            return self.reply(ARGS.status, ARGS.body if ARGS.body is not None else "", "text/plain")
        name = os.path.basename(request["path"])
        overall = SCORES.get(name, ARGS.default)
        score = {
            "overall": overall,
            "sharpness": 0.25,
            "technical": 0.75,
            "per_model": {"stand-in": overall},
            "models_used": ["stand-in"],
            "model_family": "stand-in",
        }
        return self.reply(200, json.dumps(score))


def main():
    server = ThreadingHTTPServer(("127.0.0.1", ARGS.port), Handler)
    server.daemon_threads = True
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever()


if __name__ == "__main__":
    main()
