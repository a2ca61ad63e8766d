#!/usr/bin/env python3
"""A scriptable update feed and download server for tests, on loopback.

Usage: fake_feed.py SCRIPT_FILE REQUEST_LOG. Prints "port N" on its first line of output once it
listens. SCRIPT_FILE is JSON, an object keyed by path, read again for every request, so a test
changes the server's behaviour by rewriting it (which also restarts the counts of cut_at); each request is appended to REQUEST_LOG as one
JSON line (path, headers). A path's script holds any of:
  status           answer status (default 200; 204, 404, 500 ... answer with no body)
  json             a document served as application/json
  file             path of a file whose bytes are served (with Range support)
  etag, last_modified   validators sent with file answers
  ignore_range     answer 200 with the whole file even to a Range request
  cut_at           list of byte offsets: the n-th request of the path takes the n-th one and the
                   connection is closed after that many bytes of the file (counted from its
                   start); requests beyond the list are served whole
  drip             seconds to pause between chunks of 64 KiB
  redirect         answer 302 to this location
  no_length        send no Content-Length (the connection closes at the end instead)
"""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SCRIPT_FILE = None
REQUEST_LOG = None
COUNTS = {}
LOCK = threading.Lock()
CHUNK = 64 * 1024


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, status, body=b"", headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        with LOCK:
            with open(REQUEST_LOG, "a") as log:
                log.write(json.dumps({"path": self.path, "headers": dict(self.headers.items())}) + "\n")
            with open(SCRIPT_FILE) as f:
                text = f.read()
            # A rewritten script starts the request counts (for cut_at) afresh.
            if text != COUNTS.get(None):
                COUNTS.clear()
                COUNTS[None] = text
            script = json.loads(text).get(path)
            n = COUNTS.get(path, 0)
            COUNTS[path] = n + 1
        if script is None:
            return self._send(404, b"not scripted")
        cuts = script.get("cut_at") or []
        cut = cuts[n] if n < len(cuts) else None
        if "redirect" in script:
            return self._send(302, b"", {"Location": script["redirect"]})
        status = script.get("status", 200)
        if status != 200:
            return self._send(status)
        if "json" in script:
            body = json.dumps(script["json"]).encode()
            return self._send(200, body, {"Content-Type": "application/json"})
        self._serve_file(script, cut)

    def _serve_file(self, script, cut):
        with open(script["file"], "rb") as f:
            data = f.read()
        size = len(data)
        validators = {}
        if "etag" in script:
            validators["ETag"] = script["etag"]
        if "last_modified" in script:
            validators["Last-Modified"] = script["last_modified"]
        start = 0
        status = 200
        rng = self.headers.get("Range")
        if rng and not script.get("ignore_range"):
            if_range = self.headers.get("If-Range")
            current = validators.get("ETag", validators.get("Last-Modified"))
            if if_range is None or if_range == current:
                start = int(rng.split("=", 1)[1].split("-", 1)[0])
                if start >= size:
                    return self._send(416, b"", {"Content-Range": "bytes */%d" % size})
                status = 206
        self.send_response(status)
        for k, v in validators.items():
            self.send_header(k, v)
        self.send_header("Content-Type", "application/octet-stream")
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
        if script.get("no_length"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(size - start))
        self.end_headers()
        end = size if cut is None else max(start, min(size, cut))
        pos = start
        try:
            while pos < end:
                n = min(CHUNK, end - pos)
                self.wfile.write(data[pos:pos + n])
                pos += n
                if script.get("drip"):
                    self.wfile.flush()
                    time.sleep(script["drip"])
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            pass
        if cut is not None:
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass


def main():
    global SCRIPT_FILE, REQUEST_LOG
    SCRIPT_FILE, REQUEST_LOG = sys.argv[1], sys.argv[2]
    server = ThreadingHTTPServer(("127.0.0.1", int(os.environ.get("FAKE_FEED_PORT", "0"))), Handler)
    server.daemon_threads = True
    print("port %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
