#!/usr/bin/env python3
"""A package index on 127.0.0.1 for the real-pip test (standard library only).

Serves one tiny pure-Python wheel of the package given by --package under the
simple repository layout pip reads through PIP_INDEX_URL:
  GET /simple/<name>/  the link page with the wheel's sha256
  GET /files/<wheel>   the wheel
Anything else is 404. Takes "--port 0 --log FILE", prints "PORT <n>" once it
listens and logs every request as one JSON line {"method", "path"}.
"""

import argparse
import base64
import hashlib
import io
import json
import sys
import threading
import zipfile
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

VERSION = "0.0.1"


def record_hash(data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "sha256=" + digest.decode()


def build_wheel(name):
    module = name.replace("-", "_")
    dist = f"{module}-{VERSION}.dist-info"
    files = {
        f"{module}/__init__.py": f'VERSION = "{VERSION}"\n'.encode(),
        f"{dist}/METADATA": f"Metadata-Version: 2.1\nName: {name}\nVersion: {VERSION}\nSummary: test wheel\n".encode(),
        f"{dist}/WHEEL": b"Wheel-Version: 1.0\nGenerator: package_index\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
    }
    record = "".join(f"{path},{record_hash(data)},{len(data)}\n" for path, data in files.items())
    record += f"{dist}/RECORD,,\n"
    files[f"{dist}/RECORD"] = record.encode()
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as zf:
        for path, data in files.items():
            zf.writestr(path, data)
    return f"{module}-{VERSION}-py3-none-any.whl", buf.getvalue()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--log", required=True)
    p.add_argument("--package", required=True)
    args = p.parse_args()

    wheel_name, wheel = build_wheel(args.package)
    sha = hashlib.sha256(wheel).hexdigest()
    page = (f'<!DOCTYPE html><html><body><a href="/files/{wheel_name}#sha256={sha}">{wheel_name}</a>'
            "</body></html>").encode()
    log_lock = threading.Lock()

    class Handler(BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def reply(self, status, body, ctype):
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def do_GET(self):
            with log_lock, open(args.log, "a") as f:
                f.write(json.dumps({"method": "GET", "path": self.path}) + "\n")
            path = self.path.split("?")[0]
            if path.rstrip("/") == "/simple/" + args.package:
                self.reply(200, page, "text/html")
            elif path == "/files/" + wheel_name:
                self.reply(200, wheel, "application/octet-stream")
            else:
                self.reply(404, b"not found", "text/plain")

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    print(f"PORT {server.server_address[1]}", flush=True)
    sys.stdout.close()
    server.serve_forever()


if __name__ == "__main__":
    main()
