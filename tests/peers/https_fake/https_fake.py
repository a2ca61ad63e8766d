#!/usr/bin/env python3
"""A scripted HTTPS (or plain HTTP) server on loopback for tests of outbound clients.

usage: https_fake.py --routes ROUTES.json --log REQUESTS.jsonl --port-file PORT
                     [--cert CERT --key KEY]

ROUTES.json maps "METHOD PATH" (or "* PATH") to a list of answers used in turn (the last one
repeats): {"status": 200, "body": "...", "headers": {"Location": "..."}, "delay": 0.0}.
Every request is appended to REQUESTS.jsonl as {"method","path","headers","body"}. The routes
file is read again on every request, so a test can change the answers while the server runs.
"""
import argparse
import http.server
import json
import socketserver
import ssl
import threading
import time

counters = {}
lock = threading.Lock()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--routes", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    args = ap.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
            with lock:
                with open(args.log, "a", encoding="utf-8") as f:
                    f.write(json.dumps({"method": self.command, "path": self.path,
                                        "headers": {k: v for k, v in self.headers.items()},
                                        "body": body}) + "\n")
                with open(args.routes, encoding="utf-8") as f:
                    routes = json.load(f)
                path = self.path.split("?", 1)[0]
                key = f"{self.command} {path}"
                answers = routes.get(key) or routes.get(f"* {path}") or routes.get("* *")
                n = counters.get(key, 0)
                counters[key] = n + 1
            if not answers:
                answer = {"status": 404, "body": "no route"}
            else:
                answer = answers[min(n, len(answers) - 1)]
            if answer.get("delay"):
                time.sleep(float(answer["delay"]))
            data = answer.get("body", "").encode("utf-8")
            self.send_response(int(answer.get("status", 200)))
            for k, v in answer.get("headers", {}).items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_POST = do_PUT = do_DELETE = handle_any

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server(("127.0.0.1", 0), Handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.replace(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
