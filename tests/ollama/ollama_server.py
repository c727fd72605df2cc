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
  --script FILE       POST /api/generate answers from this JSON file, read
                      on every request: {"listing": {key: text}, "compare":
                      {key: text}}; a request with one image is a listing,
                      with two a comparison. A listing's key is the SHA-256
                      (hex) of its image, a comparison's that of the image to
                      identify, or "<sha256>:<sha256>" of both; "*" answers
                      the others (default "no answer"). Texts are sent as
                      they are: fenced, with prose, or not JSON at all.

POST /api/generate logs its whole body (with "image_hashes", the SHA-256 of
each image, and "options") and answers {"model", "response",
"done"}; a model not listed by --model gets 404 with the server's own text.
"""

import argparse
import base64
import hashlib
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def image_hashes(body):
    out = []
    for image in body.get("images") or []:
        try:
            out.append(hashlib.sha256(base64.b64decode(image, validate=True)).hexdigest())
        except (ValueError, TypeError):
            out.append("")
    return out


def scripted(path, hashes, fallback):
    with open(path) as f:
        script = json.load(f)
    if len(hashes) == 1:
        table, keys = script.get("listing", {}), [hashes[0]]
    elif len(hashes) == 2:
        table, keys = script.get("compare", {}), [hashes[0] + ":" + hashes[1], hashes[0]]
    else:
        return fallback
    for key in keys + ["*"]:
        if key in table:
            return table[key]
    return fallback


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--log", default="")
    p.add_argument("--version", default="0.5.7")
    p.add_argument("--version-status", type=int, default=200)
    p.add_argument("--model", action="append", default=[])
    p.add_argument("--answer", action="append", default=[])
    p.add_argument("--delay", type=float, default=0)
    p.add_argument("--script", default="")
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
                    if isinstance(body, dict):
                        entry["image_hashes"] = image_hashes(body)
                        entry["options"] = body.get("options")
                    f.write(json.dumps(entry) + "\n")
            if self.path != "/api/generate" or not isinstance(body, dict):
                self.reply(404, {"error": "not found"})
                return
            model = body.get("model", "")
            if model not in args.model:
                self.reply(404, {"error": 'model "%s" not found, try pulling it first' % model})
                return
            if args.delay:
                time.sleep(args.delay)  # a slow model, as the test asks
            prompt = body.get("prompt", "")
            text = next((t for k, t in answers if k in prompt), "no answer")
            if args.script:
                text = scripted(args.script, image_hashes(body), text)
            self.reply(200, {"model": model, "created_at": "2024-01-01T00:00:00Z", "response": text, "done": True})

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
