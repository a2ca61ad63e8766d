#!/usr/bin/env python3
"""The demo backend's record: bounded, and never the launch secret, the environment or a header."""
import importlib.util
import json
import os
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


def load_backend(folder, demo):
    path = os.path.join(folder, "fake_backend.py")
    shutil.copy(os.path.join(HERE, "fake_backend.py"), path)
    if demo:
        open(os.path.join(folder, "demo-mode"), "w").close()
    spec = importlib.util.spec_from_file_location(f"fake_backend_{demo}", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class DemoRecordTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.cwd = os.getcwd()
        os.chdir(self.dir)

    def tearDown(self):
        os.chdir(self.cwd)
        shutil.rmtree(self.dir)

    def record_launches(self, demo, launches):
        backend = load_backend(self.dir, demo)
        for i in range(launches):
            backend.record({"kind": "start", "t": i, "env": {"HOME": "/home/u"},
                            "payload": {"secret": "launch-secret-value"}})
            backend.record({"kind": "request", "t": i, "method": "GET",
                            "path": "/api/desktop/session?code=one-time-code",
                            "headers": {"X-Corvane-Desktop-Key": "launch-secret-value"}})
        with open(backend.RECORD_FILE, encoding="utf-8") as f:
            return f.read()

    def test_the_demo_keeps_a_short_history_with_no_secret(self):
        text = self.record_launches(True, 100)
        lines = [json.loads(line) for line in text.splitlines()]
        self.assertEqual(len(lines), 50)
        self.assertEqual(lines[-1], {"kind": "request", "t": 99, "method": "GET",
                                     "path": "/api/desktop/session"})
        for secret in ("launch-secret-value", "one-time-code", "/home/u"):
            self.assertNotIn(secret, text)

    def test_the_test_fake_keeps_everything(self):
        text = self.record_launches(False, 3)
        self.assertEqual(len(text.splitlines()), 6)
        self.assertIn("launch-secret-value", text)


if __name__ == "__main__":
    unittest.main()
