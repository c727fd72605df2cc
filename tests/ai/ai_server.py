#!/usr/bin/env python3
"""Stand-in for the local AI inference server, for tests only. It speaks the
server's protocol exactly: GET /health, and POST /clip/image {"path": ...},
/clip/text {"text": ...}, /minilm/embed {"text": ...} with Content-Type
application/json and the per-run secret in X-AI-Secret, each answered with
{"embedding": [numbers], "dim": n, "error": ""}; and the image services POST
/face/detect, /quality/score, /nsfw/classify and /age/estimate, each taking
{"path": <absolute image path>} and answering its result object (or 503 when
the capability is missing).

Two ways to run it:
- As the system runs the real script (a test copies it to <exe dir>/bin/
  ai_server.py): the port comes from VELKO_AI_PORT; the environment (as
  [name, value] pairs in order) goes to env.json, the process id to pid and
  the time it begins to answer to serving beside the script; requests are logged to requests.jsonl there and the
  control file is control.json there.
- From a unit test: --port 0 --log FILE [--control FILE]; the chosen port is
  printed as "PORT <n>".

The control file (JSON, read on every request, all keys optional):
  exit_code      exit at once with this status (after writing env.json)
  health_status  status of GET /health (default 200); health_delay seconds
  status         {endpoint: status}; body {endpoint: reply text as is}
  error          {endpoint: text of the reply's "error" member}
  dim            {endpoint: number of values}; values {endpoint: [numbers]}
  secret         answer 403 "forbidden" when X-AI-Secret differs from it
  delay          {endpoint: seconds to wait before answering}
  replies        {endpoint: {file name of the posted path, or "*": reply}} for
                 the image services, a reply being {"json": object} (status
                 200), or {"status": n, "text": body as is}; other paths get
                 the endpoint's default result
  copy_dir       a folder: every posted file that exists is copied there as
                 "<nnn>_<file name>" (nnn counts the posts from 000)
Log lines carry the posted path as "posted". The secret is never printed.
"""

import os
import socket
import sys

# Launched by the system: listen before the slower imports, so that no
# readiness probe meets a closed port while the interpreter warms up.
EARLY = None
if "--port" not in sys.argv and "VELKO_AI_PORT" in os.environ:
    EARLY = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    EARLY.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    EARLY.bind(("127.0.0.1", int(os.environ["VELKO_AI_PORT"])))
    EARLY.listen(64)

import argparse  # noqa: E402
import json  # noqa: E402
import shutil  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
LOG_LOCK = threading.Lock()
DIMS = {"/clip/image": 512, "/clip/text": 512, "/minilm/embed": 384}
IMAGE_DEFAULTS = {
    "/face/detect": {
        "faces": [{"x": 10, "y": 20, "width": 30, "height": 40, "confidence": 0.9, "source": "stand-in"}],
        "image_width": 160,
        "image_height": 120,
        "models_used": ["stand-in"],
        "raw_count": 2,
        "merged_count": 1,
    },
    "/quality/score": {
        "overall": 0.5,
        "sharpness": 0.25,
        "technical": 0.75,
        "per_model": {"stand-in": 0.5},
        "models_used": ["stand-in"],
        "model_family": "stand-in",
    },
    "/nsfw/classify": {
        "neutral": 0.9,
        "drawing": 0.02,
        "suggestive": 0.05,
        "explicit": 0.02,
        "hentai": 0.01,
        "model_name": "stand-in",
        "model_family": "stand-in-family",
    },
    "/age/estimate": {"point": 34.2, "uncertainty": 5.8, "model": "stand-in"},
}
COPY_COUNT = [0]


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=None)
    p.add_argument("--log", default=None)
    p.add_argument("--control", default=None)
    return p.parse_args()


ARGS = parse_args()
ENV_MODE = ARGS.port is None
LOG_PATH = ARGS.log or os.path.join(HERE, "requests.jsonl")
CONTROL_PATH = ARGS.control or os.path.join(HERE, "control.json")


def control():
    try:
        with open(CONTROL_PATH) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def default_values(dim):
    return [((i % 7) + 1) / 10.0 for i in range(dim)]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def log_request_entry(self, body):
        try:
            posted = json.loads(body).get("path") if body else None
        except (ValueError, AttributeError):
            posted = None
        entry = {
            "time": time.time(),
            "method": self.command,
            "path": self.path,
            "secret": self.headers.get("X-AI-Secret"),
            "content_type": self.headers.get("Content-Type"),
            "body": body,
            "posted": posted if isinstance(posted, str) else None,
        }
        with LOG_LOCK, open(LOG_PATH, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def reply(self, status, text, content_type="application/json"):
        data = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.log_request_entry(None)
        ctl = control()
        if self.path != "/health":
            self.reply(404, '{"detail":"Not Found"}')
            return
        time.sleep(float(ctl.get("health_delay", 0)))  # a slow peer, as the test asks
        status = int(ctl.get("health_status", 200))
        self.reply(status, json.dumps({"status": "ok" if status == 200 else "loading"}))

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length).decode("utf-8", "replace")
        self.log_request_entry(raw)
        ctl = control()
        endpoint = self.path
        time.sleep(float(ctl.get("delay", {}).get(endpoint, 0)))  # a slow peer, as the test asks
        if "secret" in ctl and self.headers.get("X-AI-Secret") != ctl["secret"]:
            self.reply(403, "forbidden", "text/plain")
            return
        if endpoint in IMAGE_DEFAULTS:
            self.answer_image(ctl, endpoint, raw)
            return
        if endpoint not in DIMS:
            self.reply(404, '{"detail":"Not Found"}')
            return
        status = int(ctl.get("status", {}).get(endpoint, 200))
        body = ctl.get("body", {}).get(endpoint)
        if body is not None:
            self.reply(status, body)
            return
        dim = int(ctl.get("dim", {}).get(endpoint, DIMS[endpoint]))
        values = ctl.get("values", {}).get(endpoint, default_values(dim))
        error = ctl.get("error", {}).get(endpoint, "")
        self.reply(status, json.dumps({"embedding": values, "dim": len(values), "error": error}))


    def answer_image(self, ctl, endpoint, raw):
        try:
            request = json.loads(raw)
        except ValueError:
            request = None
        if not isinstance(request, dict) or not isinstance(request.get("path"), str):
            self.reply(400, "bad request", "text/plain")
            return
        path = request["path"]
        copy_posted(ctl, path)
        status = ctl.get("status", {}).get(endpoint)
        body = ctl.get("body", {}).get(endpoint)
        if status is not None or body is not None:
            self.reply(int(status or 200), body if body is not None else "")
            return
        replies = ctl.get("replies", {}).get(endpoint, {})
        chosen = replies.get(os.path.basename(path), replies.get("*"))
        if chosen is None:
            self.reply(200, json.dumps(IMAGE_DEFAULTS[endpoint]))
        elif "json" in chosen:
            self.reply(int(chosen.get("status", 200)), json.dumps(chosen["json"]))
        else:
            self.reply(int(chosen.get("status", 200)), chosen.get("text", ""))


def copy_posted(ctl, path):
    folder = ctl.get("copy_dir")
    if not folder:
        return
    with LOG_LOCK:
        n = COPY_COUNT[0]
        COPY_COUNT[0] += 1
    if os.path.isfile(path):
        shutil.copyfile(path, os.path.join(folder, "%03d_%s" % (n, os.path.basename(path))))


def main():
    if ENV_MODE:
        with open(os.path.join(HERE, "env.json"), "w") as f:
            json.dump([[k, v] for k, v in os.environ.items()], f)
        with open(os.path.join(HERE, "pid"), "w") as f:
            f.write(str(os.getpid()))
        code = control().get("exit_code")
        if code is not None:
            sys.exit(int(code))
        server = ThreadingHTTPServer(EARLY.getsockname(), Handler, bind_and_activate=False)
        server.socket.close()
        server.socket = EARLY
    else:
        server = ThreadingHTTPServer(("127.0.0.1", ARGS.port), Handler)
    server.daemon_threads = True
    if ENV_MODE:
        # When requests begin to be answered: those that came earlier waited
        # in the listen queue.
        with open(os.path.join(HERE, "serving"), "w") as f:
            f.write(repr(time.time()))
    else:
        print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
