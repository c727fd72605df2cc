#!/usr/bin/env python3
"""Stand-in for an Ollama server, for tests only: GET /api/version and
GET /api/tags as the real server answers them.

Options:
  --port N            listen on 127.0.0.1:N (0 picks one; printed as "PORT <n>")
  --log FILE          append one JSON line per request (method, path)
  --version V         the version reported (default 0.5.7)
  --version-status C  status of /api/version (default 200)
  --model NAME        a model of /api/tags (repeatable, in order)
  --answer KEY=TEXT   POST /api/generate answers TEXT when the prompt holds
                      KEY (repeatable, first match wins; default "no answer")
  --delay S           POST /api/generate waits S seconds before answering

POST /api/generate logs its whole body and answers {"model", "response",
"done"}; a model not listed by --model gets 404 with the server's own text.
"""

import argparse
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--log", default="")
    p.add_argument("--version", default="0.5.7")
    p.add_argument("--version-status", type=int, default=200)
    p.add_argument("--model", action="append", default=[])
    p.add_argument("--answer", action="append", default=[])
    p.add_argument("--delay", type=float, default=0)
    args = p.parse_args()
    answers = [a.split("=", 1) for a in args.answer]

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *_):
            pass

        def reply(self, status, doc):
            body = json.dumps(doc).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            if args.log:
                with open(args.log, "a") as f:
                    f.write(json.dumps({"method": "GET", "path": self.path}) + "\n")
            if self.path == "/api/version":
                self.reply(args.version_status, {"version": args.version})
            elif self.path == "/api/tags":
                models = [{"name": m, "size": 1, "digest": "x"} for m in args.model]
                self.reply(200, {"models": models})
            else:
                self.reply(404, {"error": "not found"})

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length)
            try:
                body = json.loads(raw)
            except ValueError:
                body = raw.decode("utf-8", "replace")
            if args.log:
                with open(args.log, "a") as f:
                    entry = {"method": "POST", "path": self.path, "body": body,
                             "content_type": self.headers.get("Content-Type", "")}
                    f.write(json.dumps(entry) + "\n")
            if self.path != "/api/generate" or not isinstance(body, dict):
                self.reply(404, {"error": "not found"})
                return
            model = body.get("model", "")
            if model not in args.model:
                self.reply(404, {"error": 'model "%s" not found, try pulling it first' % model})
                return
            if args.delay:
                time.sleep(args.delay)
            prompt = body.get("prompt", "")
            text = next((t for k, t in answers if k in prompt), "no answer")
            self.reply(200, {"model": model, "created_at": "2024-01-01T00:00:00Z", "response": text, "done": True})

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
