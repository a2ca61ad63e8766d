#!/usr/bin/env python3
"""A real `rerudad run` spoken to by a control client written apart from the connector, on
Python's hmac and hashlib alone: every request carries its MAC and every answer's proof is
checked, so a change to the MAC on both C++ ends cannot pass unnoticed.

Usage: control_client_py_test.py RERUDAD_BINARY
"""

import hashlib
import hmac
import http.client
import json
import os
import secrets
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from free_port import free_port  # noqa: E402

KEY = "py-tunnel-key-0123456789abcdefghijklmnopq"
REQUEST_LABEL = "corvane-rerudad.v1 control request"
PROOF_LABEL = "corvane-rerudad.v1 control proof"
BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else ""


def body_hash(body: bytes) -> str:
    return hashlib.sha256(body).hexdigest()


def tag(text: str) -> str:
    return "v1=" + hmac.new(KEY.encode(), text.encode(), hashlib.sha256).hexdigest()


def request_mac(challenge, method, target, body: bytes) -> str:
    return tag("\n".join([REQUEST_LABEL, challenge, method.upper(), target, body_hash(body)]))


def proof(challenge, method, target, body: bytes, status: int, answer: bytes) -> str:
    return tag("\n".join([PROOF_LABEL, challenge, method.upper(), target, body_hash(body),
                          str(status), body_hash(answer)]))


class ControlApi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.port = free_port()
        env = {
            "PATH": "/usr/bin:/bin",
            "HOME": cls.dir.name,
            "CORVANE_ENDPOINT": "http://127.0.0.1:%d/" % free_port(),  # refuses: no session
            "RERUDAD_SLOT": "5",
            "RERUDAD_TUNNEL_KEY": KEY,
            "RERUDAD_CONTROL_ADDRESS": "127.0.0.1:%d" % cls.port,
            "RERUDAD_STATE_DIR": os.path.join(cls.dir.name, "state"),
            "ALLOWED_DESTINATIONS": "db.internal:5432",
        }
        cls.log = open(os.path.join(cls.dir.name, "rerudad.log"), "w+")
        cls.child = subprocess.Popen([BINARY, "run"], env=env, stderr=cls.log,
                                     stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", cls.port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline or cls.child.poll() is not None:
                    raise
                time.sleep(0.02)

    @classmethod
    def tearDownClass(cls):
        cls.child.send_signal(signal.SIGTERM)
        cls.child.wait(timeout=10)
        cls.log.close()
        cls.dir.cleanup()

    def send(self, method, target, body=b"", challenge=None, mac=None):
        challenge = challenge or secrets.token_hex(32)
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        headers = {"X-Rerudad-Challenge": challenge,
                   "X-Rerudad-Request-Mac": mac or request_mac(challenge, method, target, body)}
        if method == "POST":
            headers["Content-Type"] = "application/json"
        conn.request(method, target, body=body, headers=headers)
        r = conn.getresponse()
        answer = r.read()
        conn.close()
        return r.status, answer, r.getheader("X-Rerudad-Proof"), challenge

    def assertProven(self, method, target, body, status, answer, got_proof, challenge):
        self.assertEqual(got_proof, proof(challenge, method, target, body, status, answer))

    def test_every_answer_carries_a_proof_this_client_can_check(self):
        cases = [
            ("GET", "/health", b"", 200, '"ok":true'),
            ("GET", "/route-check?host=evil.example&port=1", b"", 403, '"not_allowed"'),
            ("GET", "/route-check?port=70000", b"", 400, "port must be a number"),
            ("POST", "/policy",
             json.dumps({"remotes": ["R:127.77.5.2:5432:db.internal:5432"]}).encode(), 200,
             '"applied"'),
            ("GET", "/nowhere", b"", 404, "not found"),
        ]
        for method, target, body, want, part in cases:
            with self.subTest(target=target):
                status, answer, got, challenge = self.send(method, target, body)
                self.assertEqual(status, want, answer)
                self.assertIn(part, answer.decode())
                self.assertProven(method, target, body, status, answer, got, challenge)

    def test_a_wrong_mac_and_a_replayed_challenge_are_refused_with_proof(self):
        status, answer, got, challenge = self.send("GET", "/health", mac="v1=" + "0" * 64)
        self.assertEqual(status, 401)
        self.assertProven("GET", "/health", b"", status, answer, got, challenge)
        status, _, _, challenge = self.send("GET", "/health")
        self.assertEqual(status, 200)
        status, answer, got, _ = self.send("GET", "/health", challenge=challenge)
        self.assertEqual(status, 401)
        self.assertIn("already used", answer.decode())
        self.assertProven("GET", "/health", b"", status, answer, got, challenge)


if __name__ == "__main__":
    unittest.main()
