#!/usr/bin/python3
"""End-to-end tests of the start-up failure report: the real corvane-desktop, the fake backend
and the fake provisioning service (tests/peers/provisioning), which the shell reaches over HTTPS
by trusting the service's test CA through SSL_CERT_FILE. Usage:

  startup_report_e2e.py INSTALL_DIR [unittest arguments...]
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import desktop_e2e as base  # noqa: E402
from desktop_e2e import Shell, eventually, free_port  # noqa: E402

FAKE_PROVISIONING = os.path.join(HERE, "..", "..", "peers", "provisioning", "fake_provisioning.py")
PATH = "/api/desktop/startup-failures"
MACHINE_HASH_LABEL = b"corvane-machine-v1:"

# Planted in backend.log by the backend; none of it may leave the machine.
SECRETS = {
    "bearer": "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJlMmUifQ.c2lnbmF0dXJlX2UyZQ",
    "password": "Sup3rSecretPw",
    "user": "e2eusername",
}
PLANTED = "\n".join([
    f"Authorization: Bearer {SECRETS['bearer']}",
    f"cloning https://deploy:{SECRETS['password']}@git.example.com/repo.git",
    f"loading /home/{SECRETS['user']}/private/config.toml",
    "Traceback: boom",
])

OLD_ID = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"
BACKEND_ID = "3f2b8c1d-4e5f-4a6b-9c7d-0e1f2a3b4c5d"


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def logged_at(shell, prefix):
    """The first desktop-log line starting with `prefix`: its time stamp and its text."""
    with open(os.path.join(shell.data, "logs", "desktop.log"), encoding="utf-8") as f:
        for entry in f:
            stamp, _, text = entry.rstrip("\n").partition(" ")
            if text.startswith(prefix):
                return float(stamp), text
    raise AssertionError(f"no log line {prefix!r}")


def pending_report(attempts, reason="exited_during_startup"):
    return {"attempts": attempts, "report": {
        "app_version": "0.2.30", "os": "linux", "arch": "x86_64", "reason": reason,
        "exit_status": "exit code: 1", "elapsed_s": 2.5, "occurred_at": 1700000000,
        "backend_log": "an earlier launch", "desktop_log": ""}}


class Provisioning:
    """One fake provisioning service in its own directory."""

    def __init__(self, root):
        self.dir = os.path.join(root, "provisioning")
        os.makedirs(self.dir)
        self.proc = subprocess.Popen([sys.executable, FAKE_PROVISIONING, self.dir],
                                     stdin=subprocess.DEVNULL)
        port_file = os.path.join(self.dir, "port")
        if not eventually(lambda: os.path.exists(port_file), 20):
            raise AssertionError("the fake provisioning service did not start")
        with open(port_file) as f:
            self.port = int(f.read())
        self.base_url = f"https://127.0.0.1:{self.port}"
        self.ca = os.path.join(self.dir, "ca.pem")

    def script(self, answers=(), refuse=False):
        tmp = os.path.join(self.dir, "script.json.tmp")
        with open(tmp, "w") as f:
            json.dump({"answers": list(answers), "refuse": refuse}, f)
        os.replace(tmp, os.path.join(self.dir, "script.json"))
        want = "no" if refuse else "yes"

        def following():
            try:
                with open(os.path.join(self.dir, "listening")) as f:
                    return f.read() == want
            except OSError:
                return False
        if not eventually(following, 10):
            raise AssertionError("the fake provisioning service did not follow its script")

    def requests(self):
        try:
            with open(os.path.join(self.dir, "requests.jsonl"), encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class StartupReportE2E(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="report-e2e-")
        self.service = Provisioning(self.tmp.name)
        self.shells = []

    def tearDown(self):
        for shell in self.shells:
            shell.stop()
        self.service.stop()
        self.tmp.cleanup()

    def shell(self, script, name="a", extra_env=None):
        root = os.path.join(self.tmp.name, name)
        os.makedirs(root, exist_ok=True)
        env = {"CORVANE_DESKTOP_TEST_PROVISIONER_BASE_URL": self.service.base_url,
               "SSL_CERT_FILE": self.service.ca}
        env.update(extra_env or {})
        s = Shell(root, free_port(), script, env)
        self.shells.append(s)
        return s

    def run_shell(self, shell, install=None):
        # Shell.start runs the binary of the module's installation; a test may lay out its own.
        saved = base.INSTALL
        base.INSTALL = install or saved
        try:
            shell.start()
        finally:
            base.INSTALL = saved
        return shell

    def pending(self, shell):
        return os.path.join(shell.data, "startup-failure.json")

    def seed(self, shell, attempts, install_id=None, telemetry=None):
        os.makedirs(shell.data, exist_ok=True)
        with open(self.pending(shell), "w") as f:
            json.dump(pending_report(attempts), f)
        if install_id:
            with open(os.path.join(shell.data, "desktop-install-id"), "w") as f:
                f.write(install_id)
        if telemetry is not None:
            with open(os.path.join(shell.data, "desktop-telemetry.json"), "w") as f:
                json.dump(telemetry, f)

    def install_without_python(self):
        install = os.path.join(self.tmp.name, "install-without-python")
        os.makedirs(install)
        shutil.copy2(os.path.join(base.INSTALL, "corvane-desktop"), install)
        return install

    def assert_no_secrets(self, text, where):
        for name, secret in SECRETS.items():
            self.assertNotIn(secret, text, f"{name} left the machine in {where}")

    def test_failed_starts_leave_a_redacted_report_that_is_sent(self):
        kept = "startup failure report kept for the next launch (answered 503; 1 sends)"
        cases = [
            ("exited", {"ready_after_secs": 60, "exit_after_secs": 0.5, "exit_code": 3,
                        "stderr_line": PLANTED}, {}, None,
             "exited_during_startup", "exit code: 3"),
            ("deadline", {"ready_after_secs": 60, "stderr_line": PLANTED},
             {"CORVANE_DESKTOP_TEST_START_DEADLINE_SECS": "1.5"}, None,
             "startup_deadline", None),
            ("spawn", {}, {}, self.install_without_python(), "spawn_failed", None),
        ]
        self.service.script([{"status": 503}])
        for name, script, env, install, reason, exit_status in cases:
            with self.subTest(name):
                before = len(self.service.requests())
                shell = self.run_shell(self.shell(script, name, env), install)
                shell.wait_log(kept)
                stored = read_json(self.pending(shell))
                with open(self.pending(shell), encoding="utf-8") as f:
                    self.assert_no_secrets(f.read(), "the stored report")
                self.assertEqual(stored["attempts"], 1)
                report = stored["report"]
                self.assertEqual(list(report), ["app_version", "os", "arch", "reason",
                                                "exit_status", "elapsed_s", "occurred_at",
                                                "backend_log", "desktop_log"])
                self.assertEqual((report["reason"], report["exit_status"]), (reason, exit_status))
                self.assertEqual((report["os"], report["arch"]), ("linux", "x86_64"))
                self.assertLessEqual(abs(report["occurred_at"] - time.time()), 60)
                if install is None:
                    self.assertIn("Traceback: boom", report["backend_log"])
                    # The secrets were there to leave: the log itself keeps them.
                    with open(os.path.join(shell.data, "logs", "backend.log")) as f:
                        log = f.read()
                    for secret in SECRETS.values():
                        self.assertIn(secret, log)

                requests = self.service.requests()[before:]
                self.assertEqual(len(requests), 1)
                sent = requests[0]
                self.assertEqual((sent["method"], sent["path"]), ("POST", PATH))
                with open(os.path.join(shell.data, "desktop-install-id")) as f:
                    self.assertEqual(sent["headers"]["X-Corvane-Install-Id"], f.read())
                self.assertEqual(sent["headers"]["User-Agent"], "corvane-desktop/0.2.30")
                self.assertEqual(sent["headers"]["Content-Type"], "application/json")
                self.assertEqual(json.loads(sent["body"]), report)
                self.assert_no_secrets(sent["body"], "the sent report")
                shell.stop()

    def test_a_kept_report_is_sent_at_the_next_successful_start(self):
        self.service.script([{"status": 503}, {"status": 200}])
        failing = self.run_shell(self.shell({"exit_after_secs": 0.3, "ready_after_secs": 60}))
        failing.wait_log("startup failure report kept for the next launch (answered 503; 1 sends)")
        failing.stop()
        self.assertEqual(read_json(self.pending(failing))["attempts"], 1)

        again = Shell(os.path.dirname(failing.data), free_port(), {}, failing.env)
        self.shells.append(again)
        self.run_shell(again).wait_log("startup failure report sent")
        self.assertFalse(os.path.exists(self.pending(again)))
        first, second = self.service.requests()
        self.assertEqual(first["body"], second["body"])
        self.assertEqual(first["headers"]["X-Corvane-Install-Id"],
                         second["headers"]["X-Corvane-Install-Id"])

    def test_a_service_that_never_answers_keeps_the_report_after_the_time_out(self):
        self.service.script([{"status": 200, "delay": 60}])
        shell = self.shell({"exit_after_secs": 0.3, "ready_after_secs": 60})
        # Not the exit's own line: the shell's port comes from the ephemeral range, so another
        # process may hold it by the time the backend has exited, and the shell then gives up on
        # a taken port instead. Either way the report is made and sent.
        self.run_shell(shell).wait_log("startup failure report kept for the next launch (",
                                       limit=40)
        kept_at, line = logged_at(shell, "startup failure report kept")
        self.assertIn("timed out", line)
        self.assertTrue(line.endswith("; 1 sends)"), line)
        (sent,) = self.service.requests()
        # The whole request's 10 s bound, not the connection's 5 s, ended it: timed on the
        # shell's clock from the report's making (floored to the second) to the line.
        waited = kept_at - json.loads(sent["body"])["occurred_at"]
        self.assertGreater(waited, 9, line)
        self.assertEqual(read_json(self.pending(shell))["attempts"], 1)

    def test_the_tenth_failed_send_removes_the_report(self):
        self.service.script(refuse=True)
        shell = self.shell({})
        self.seed(shell, 8)
        self.run_shell(shell).wait_log("startup failure report kept for the next launch (")
        self.assertEqual(read_json(self.pending(shell))["attempts"], 9)
        shell.stop()

        again = Shell(os.path.dirname(shell.data), free_port(), {}, shell.env)
        self.shells.append(again)
        self.run_shell(again).wait_log("startup failure report dropped: ")
        line = [l for l in again.log_lines() if l.startswith("startup failure report dropped: ")]
        self.assertEqual(len(line), 1)
        self.assertTrue(line[0].endswith("; gave up after 10 sends"), line[0])
        self.assertFalse(os.path.exists(self.pending(again)))
        self.assertEqual(self.service.requests(), [])

    def test_consent_turned_off_removes_the_report_without_sending(self):
        self.service.script([{"status": 200}])
        shell = self.shell({})
        self.seed(shell, 0, telemetry={"telemetryToCorvane": False})
        self.run_shell(shell).wait_log(
            "startup failure report dropped: sending diagnostics to Corvane is off")
        self.assertFalse(os.path.exists(self.pending(shell)))
        self.assertFalse(os.path.exists(os.path.join(shell.data, "desktop-install-id")))
        self.assertEqual(self.service.requests(), [])

    def test_the_backends_install_id_is_adopted_before_the_send(self):
        self.service.script([{"status": 200}])
        shell = self.shell({"install_id": BACKEND_ID})
        self.seed(shell, 0, install_id=OLD_ID)
        self.run_shell(shell).wait_log("startup failure report sent")
        (sent,) = self.service.requests()
        self.assertEqual(sent["headers"]["X-Corvane-Install-Id"], BACKEND_ID)
        with open(os.path.join(shell.data, "desktop-install-id")) as f:
            self.assertEqual(f.read(), BACKEND_ID)

    def test_the_machine_hash_reaches_the_backend_exactly_when_there_is_a_machine_id(self):
        machine_id = "0123456789abcdef0123456789abcdef"
        expected = hashlib.sha256(MACHINE_HASH_LABEL + machine_id.encode()).hexdigest()
        cases = [("an id", machine_id + "\n", expected),
                 ("only zeros", "0" * 32 + "\n", None),
                 ("empty", "", None),
                 ("missing", None, None)]
        for name, content, want in cases:
            with self.subTest(name):
                id_file = os.path.join(self.tmp.name, f"machine-id-{name}")
                if content is not None:
                    with open(id_file, "w") as f:
                        f.write(content)
                shell = self.shell({}, name.replace(" ", "-"),
                                   {"CORVANE_DESKTOP_TEST_MACHINE_ID_FILE": id_file})
                self.run_shell(shell).wait_log("fully started (/api/healthcheck) after")
                env = shell.records("start")[-1]["env"]
                self.assertEqual(env.get("CORVANE_DESKTOP_MACHINE_HASH"), want)
                shell.stop()


if __name__ == "__main__":
    base.INSTALL = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
