#!/usr/bin/env python3
"""Fake provisioning service: HTTPS on loopback with a CA made when it starts.

usage: fake_provisioning.py DIR

It makes DIR/ca.pem (the CA a client must trust) and a certificate for 127.0.0.1 signed by it,
listens on a free loopback port, and writes the port to DIR/port once it accepts connections.
Every request is appended to DIR/requests.jsonl as {"method","path","headers","body"}.
Each connection is served on a thread of its own, TLS handshake included, and a client that
has not finished its handshake within HANDSHAKE_SECS is dropped, so a silent client holds up
no other.

DIR/script.json (read again for every request, so a test may change it at any time):
  {"answers": [{"status": 503}, {"status": 200, "delay": 30}], "refuse": false}
The answers are used in turn, the last one repeating (200 when there are none); "delay" holds
the answer back that many seconds (a slow service). With "refuse" true the listener is closed,
so connections are refused, until the script says otherwise; the port stays the same.
DIR/listening holds "yes" or "no" once the listener has followed the script.
"""
import http.server
import json
import os
import socketserver
import ssl
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_CA = os.path.join(HERE, "..", "https_fake", "make_test_ca.sh")
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
from free_port import free_port  # noqa: E402

HANDSHAKE_SECS = 5.0


def main():
    state = sys.argv[1]
    subprocess.run(["bash", MAKE_CA, state], check=True)
    script_file = os.path.join(state, "script.json")
    log_file = os.path.join(state, "requests.jsonl")
    lock = threading.Lock()
    served = [0]

    def script():
        try:
            with open(script_file, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode("utf-8", "replace")
            with lock:
                with open(log_file, "a", encoding="utf-8") as f:
                    f.write(json.dumps({"method": self.command, "path": self.path,
                                        "headers": dict(self.headers.items()),
                                        "body": body}) + "\n")
                answers = script().get("answers") or [{"status": 200}]
                answer = answers[min(served[0], len(answers) - 1)]
                served[0] += 1
            if answer.get("delay"):
                time.sleep(float(answer["delay"]))
            data = b'{"ok":true}'
            self.send_response(int(answer.get("status", 200)))
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_PUT = do_POST

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(state, "server.pem"), os.path.join(state, "server.key"))

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        allow_reuse_address = True

        # Runs on the connection's own thread; the accept loop only accepts.
        def finish_request(self, request, client_address):
            request.settimeout(HANDSHAKE_SECS)
            try:
                tls = ctx.wrap_socket(request, server_side=True)
            except OSError:  # a silent, slow or broken client: drop it
                return
            try:
                tls.settimeout(None)
                self.RequestHandlerClass(tls, client_address, self)
            finally:
                self.shutdown_request(tls)

    def listen(port):
        server = Server(("127.0.0.1", port), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        return server

    # A port of its own for its whole life: the listener closes and opens again on it when the
    # script says "refuse", and no outgoing connection may take it meanwhile.
    port = free_port()
    server = listen(port)
    with open(os.path.join(state, "port.tmp"), "w") as f:
        f.write(str(port))
    os.replace(os.path.join(state, "port.tmp"), os.path.join(state, "port"))
    told = None
    while True:
        refuse = bool(script().get("refuse"))
        if refuse and server:
            server.shutdown()
            server.server_close()
            server = None
        elif not refuse and not server:
            server = listen(port)
        if told != refuse:
            with open(os.path.join(state, "listening.tmp"), "w") as f:
                f.write("no" if refuse else "yes")
            os.replace(os.path.join(state, "listening.tmp"), os.path.join(state, "listening"))
            told = refuse
        time.sleep(0.02)


if __name__ == "__main__":
    main()
