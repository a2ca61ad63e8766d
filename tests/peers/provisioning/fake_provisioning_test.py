#!/usr/bin/python3
"""Tests of the fake provisioning service: a client that stalls or botches its TLS handshake
holds up no other client, and is dropped after the handshake time."""

import http.client
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE = os.path.join(HERE, "fake_provisioning.py")
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
from eventually import eventually  # noqa: E402
from fake_provisioning import HANDSHAKE_SECS  # noqa: E402

WAIT = 20.0


def closed_by_peer(sock, limit):
    sock.settimeout(limit)
    try:
        while sock.recv(4096):  # a TLS alert at most, then the end
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


class FakeProvisioning(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="fake-provisioning-test-")
        cls.proc = subprocess.Popen([sys.executable, FAKE, cls.tmp.name],
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        port_file = os.path.join(cls.tmp.name, "port")
        if not eventually(lambda: os.path.exists(port_file)):
            cls.proc.kill()
            raise AssertionError("the fake provisioning service did not start")
        with open(port_file) as f:
            cls.port = int(f.read())
        cls.tls = ssl.create_default_context(cafile=os.path.join(cls.tmp.name, "ca.pem"))

    @classmethod
    def tearDownClass(cls):
        cls.proc.kill()
        cls.proc.wait()
        cls.tmp.cleanup()

    def post(self, body):
        # Far shorter than the handshake time: an answer only a stalled handshake elsewhere
        # would hold back.
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.tls,
                                           timeout=HANDSHAKE_SECS / 2)
        try:
            conn.request("POST", "/api/desktop/startup-failures", body=json.dumps(body),
                         headers={"Content-Type": "application/json"})
            answer = conn.getresponse()
            return answer.status, answer.read()
        finally:
            conn.close()

    def test_a_stalled_or_broken_handshake_holds_up_no_other_client(self):
        cases = [
            ("silent", None),
            ("half a client hello", bytes.fromhex("16030100c8010000c40303")),
            ("plain http", b"POST / HTTP/1.1\r\nHost: x\r\n\r\n"),
        ]
        for name, sent in cases:
            with self.subTest(name), socket.create_connection(("127.0.0.1", self.port), 5) as bad:
                if sent:
                    bad.sendall(sent)
                started = time.monotonic()
                self.assertEqual(self.post({"case": name}), (200, b'{"ok":true}'))
                self.assertLess(time.monotonic() - started, HANDSHAKE_SECS)
                # It is let go once its handshake time is up, at once when what it sent is not
                # TLS.
                self.assertTrue(closed_by_peer(bad, HANDSHAKE_SECS + WAIT))
        with open(os.path.join(self.tmp.name, "requests.jsonl")) as f:
            served = [json.loads(json.loads(line)["body"])["case"] for line in f]
        self.assertEqual(served, [name for name, _ in cases])


if __name__ == "__main__":
    unittest.main(verbosity=2)
