#!/usr/bin/python3
"""End-to-end tests of corvane-desktop against the fake backend.

Each test lays out a temporary data directory and runtime directory, pins a free loopback port
through CORVANE_DESKTOP_PORT and runs the real binary from an installation directory whose
python/bin/python3 is the fake backend (tests/peers/backend). Usage:

  desktop_e2e.py INSTALL_DIR [unittest arguments...]
"""

import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from free_port import free_port  # noqa: E402,F401  (the scripts beside this one take it from here)
from eventually import eventually  # noqa: E402,F401  (likewise)

INSTALL = None
SECRET = "e2eLaunchSecret_0123456789abcdefghijklmnop"  # 43 URL-safe characters
WAIT = 20.0  # upper bound of every wait; conditions end them far sooner

ALWAYS = {
    "HOME", "XDG_RUNTIME_DIR", "PATH", "GIT_PYTHON_GIT_EXECUTABLE", "PYTHONNOUSERSITE", "PYTHONDONTWRITEBYTECODE",
    "PYTHONUNBUFFERED", "PYTHONUTF8", "SNOWFLAKE_DISABLE_PLATFORM_DETECTION",
    "AWS_EC2_METADATA_DISABLED", "NO_GCE_CHECK", "CORVANE_DESKTOP_MCP_KEY_FILE",
    "CORVANE_DESKTOP_COMPUTER_USE_DRIVER", "CORVANE_DESKTOP_BUNDLE_ID",
    "CORVANE_DESKTOP_COMPUTER_USE_LEASE", "CORVANE_DESKTOP_HOST_PID", "FASTAPI_SERVER_HOST",
    "FASTAPI_HTTP_PORT", "AUTH_ENABLED", "CORVANE__AUTH__ENABLED", "CORVANE__AUTH__PROVIDER",
    "CORVANE__THREADS__DEFAULT_VISIBILITY", "CORVANE_LAPTOP_MODE", "CORVANE__SERVER__LAPTOP_MODE",
    "CORVANE__DESKTOP__PROVISIONER_BASE_URL", "CORVANE__DESKTOP__CALLBACK_RELAY_URL",
    "CORVANE_DESKTOP_TELEMETRY_FILE", "CORVANE_DEFER_THREAD_SERVICE_BOOT",
    "CORVANE_DEFER_STARTUP_MAINTENANCE", "LOG_LEVEL_FIRST_TURN_TIMING_PY",
    "LOG_LEVEL_VOICE_SESSIONS_PY", "LOG_LEVEL_SERVER_RERUDAD_SERVICE_PY",
    "LOG_LEVEL_DESKTOP_CAPABILITY_GATEWAY_PY", "LITELLM_LOCAL_MODEL_COST_MAP", "LAUNCH_GUI",
    "DEFAULT_NEW_UI", "DISABLE_FLASK_BACKEND", "NO_MCP_SERVERS", "STATIC_FOLDER",
    "SQLITE_DB_PATH", "STORAGE_PATH", "GIT_PATH", "PLAYWRIGHT_NODEJS_PATH",
    "PLAYWRIGHT_BROWSERS_PATH", "CORVANE_DESKTOP_LAUNCH_SECRET_STDIN",
}


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie has ended; only its parent has not read its status yet.
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def remove_icon_dirs(pid, temp_dir):
    """Removes the tray icon directories of a shell that a signal ended: it could not remove
    them itself, and only a later shell's start would sweep them."""
    for path in glob.glob(os.path.join(temp_dir, f"corvane-icons-{pid}-??????")):
        shutil.rmtree(path, ignore_errors=True)


class Shell:
    """One run of corvane-desktop with its own data and runtime directories."""

    def __init__(self, root, port, script=None, extra_env=None):
        self.data = os.path.join(root, "data")
        self.runtime = os.path.join(root, "runtime")
        os.makedirs(self.data, exist_ok=True)
        os.makedirs(self.runtime, mode=0o700, exist_ok=True)
        self.port = port
        if script is not None:
            with open(os.path.join(self.data, "fake-backend-script.json"), "w") as f:
                json.dump(script, f)
        self.env = {
            "PATH": "/usr/bin:/bin",
            "HOME": root,
            "CORVANE_DESKTOP_DATA_DIR": self.data,
            "XDG_RUNTIME_DIR": self.runtime,
            "CORVANE_DESKTOP_PORT": str(port),
            "CORVANE_DESKTOP_TEST_LAUNCH_SECRET": SECRET,
            "UNRELATED_SECRET_TOKEN": "must-not-reach-the-backend",
            # No machine id unless a test gives one, so the backend's environment is the same
            # on every machine.
            "CORVANE_DESKTOP_TEST_MACHINE_ID_FILE": os.path.join(root, "no-machine-id"),
        }
        self.env.update(extra_env or {})
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([os.path.join(INSTALL, "corvane-desktop")], env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        # Drain the terminal output so the shell never blocks on a full pipe.
        self.output = []
        threading.Thread(target=lambda: self.output.extend(self.proc.stdout), daemon=True).start()
        return self

    def log_lines(self):
        try:
            with open(os.path.join(self.data, "logs", "desktop.log"), encoding="utf-8") as f:
                return [line.rstrip("\n").split(" ", 1)[1] for line in f if " " in line]
        except OSError:
            return []

    def log_text(self):
        return "\n".join(self.log_lines())

    def wait_log(self, prefix, limit=WAIT):
        ok = eventually(lambda: any(l.startswith(prefix) for l in self.log_lines()), limit)
        if not ok:
            raise AssertionError(f"no log line {prefix!r}; log:\n{self.log_text()}\n"
                                 f"output:\n{b''.join(self.output).decode(errors='replace')}")

    def count(self, prefix):
        return sum(l.startswith(prefix) for l in self.log_lines())

    def index(self, prefix):
        for i, line in enumerate(self.log_lines()):
            if line.startswith(prefix):
                return i
        return -1

    def records(self, kind=None):
        out = []
        try:
            with open(os.path.join(self.data, "fake-backend-record.jsonl")) as f:
                for line in f:
                    entry = json.loads(line)
                    if kind is None or entry["kind"] == kind:
                        out.append(entry)
        except OSError:
            pass
        return out

    def pid_file(self):
        return os.path.join(self.data, "desktop-backend.pid")

    def stop(self, sig=signal.SIGTERM):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc and self.proc.returncode is not None and self.proc.returncode < 0:
            remove_icon_dirs(self.proc.pid, self.env.get("TMPDIR", "/tmp"))
        return self.proc.returncode


class DesktopE2E(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="desktop-e2e-")
        self.shells = []
        self.leftover_pids = []

    def tearDown(self):
        for shell in self.shells:
            shell.stop(signal.SIGKILL)
        for pid in self.leftover_pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.tmp.cleanup()

    def shell(self, script=None, port=None, extra_env=None, name="a"):
        root = os.path.join(self.tmp.name, name)
        os.makedirs(root, exist_ok=True)
        s = Shell(root, port or free_port(), script, extra_env)
        self.shells.append(s)
        return s

    def started(self, shell):
        done = "fully started (/api/healthcheck) after"
        before = shell.count(done)
        shell.start()
        if not eventually(lambda: shell.count(done) > before):
            raise AssertionError(f"never fully started; log:\n{shell.log_text()}")
        start = shell.records("start")[-1]
        self.leftover_pids.append(start["pid"])
        return start

    def test_start_secret_environment_and_clean_stop(self):
        shell = self.shell({"fork_grandchild": True})
        start = self.started(shell)
        grandchild = shell.records("grandchild")[0]["pid"]
        self.leftover_pids.append(grandchild)

        order = [shell.index(p) for p in ("launch pid=", "backend spawned pid=",
                                          "ready (/api/desktop/status) after",
                                          "fully started (/api/healthcheck) after")]
        self.assertTrue(all(i >= 0 for i in order) and order == sorted(order), shell.log_text())
        self.assertIn(f"backend spawned pid={start['pid']}", shell.log_lines())
        with open(shell.pid_file()) as f:
            self.assertEqual(f.read(), str(start["pid"]))

        # The secret arrived on standard input as one line of compact JSON, then end of file.
        self.assertEqual(start["payload"]["launch_secret"], SECRET)
        self.assertEqual(set(start["payload"]), {"launch_secret", "gateway_socket"})
        self.assertTrue(start["payload_line"].endswith("\n"))
        self.assertNotIn(" ", start["payload_line"])
        self.assertTrue(start["stdin_eof"])
        self.assertEqual(start["cwd"], shell.data)
        self.assertEqual(start["argv"], ["-m", "corvane_bots.apps.corvane_server.bot_os_multibot_1"])

        env = start["env"]
        self.assertEqual(set(env) - {"PWD", "LC_CTYPE"}, ALWAYS)
        self.assertEqual(env["FASTAPI_HTTP_PORT"], str(shell.port))
        self.assertEqual(env["CORVANE_DESKTOP_HOST_PID"], str(shell.proc.pid))
        self.assertEqual(env["PATH"], f"{INSTALL}/python/bin:{INSTALL}/git/cmd:/usr/bin:/bin")
        self.assertEqual(env["AUTH_ENABLED"], "TRUE")

        # Every request but the health check (and the browser's session start) carries the key.
        requests = shell.records("request")
        self.assertTrue(any(r["path"] == "/api/desktop/session/code" for r in requests))
        for r in requests:
            if r["path"] != "/api/healthcheck":
                self.assertEqual(r["headers"].get("X-Corvane-Desktop-Key"), SECRET, r["path"])
        # Neither the secret nor the one-time session code reaches the desktop log.
        self.assertNotIn(SECRET, shell.log_text())
        self.assertNotIn("demoSessionCode-1", shell.log_text())

        self.assertEqual(shell.stop(signal.SIGTERM), 0)
        self.assertIn("backend stopped", shell.log_lines())
        self.assertFalse(os.path.exists(shell.pid_file()))
        self.assertTrue(eventually(lambda: not alive(start["pid"]) and not alive(grandchild), 5))

    def test_crash_of_the_shell_ends_the_backend_tree(self):
        shell = self.shell({"fork_grandchild": True})
        start = self.started(shell)
        grandchild = shell.records("grandchild")[0]["pid"]
        self.leftover_pids.append(grandchild)

        shell.stop(signal.SIGKILL)
        self.assertTrue(eventually(lambda: not alive(start["pid"]) and not alive(grandchild), 3),
                        "backend tree outlived the shell")
        self.assertTrue(os.path.exists(shell.pid_file()))

        # The next launch clears the stale pid file before it starts its own backend.
        again = Shell(os.path.dirname(shell.data), shell.port, {})
        self.shells.append(again)
        self.started(again)
        lines = again.log_lines()
        stale = lines.index("removing stale backend pid file (the job object ended that tree)")
        launches = [i for i, l in enumerate(lines) if l.startswith("launch pid=")]
        self.assertLess(launches[0], stale)
        self.assertLess(stale, launches[1])

    def test_backend_exiting_during_startup(self):
        shell = self.shell({"ready_after_secs": 60, "exit_after_secs": 0.3, "exit_code": 3})
        shell.start()
        shell.wait_log("backend exited during startup (exit code: 3)")
        self.assertEqual(shell.index("ready ("), -1)
        self.assertEqual(shell.index("backend exited unexpectedly"), -1)
        self.assertEqual(shell.stop(), 0)

    def test_port_held_by_someone_answering_401(self):
        port = free_port()
        squatter = socket.socket()
        squatter.bind(("127.0.0.1", port))
        squatter.listen(16)
        stop = threading.Event()

        def answer_401():
            squatter.settimeout(0.1)
            while not stop.is_set():
                try:
                    conn, _ = squatter.accept()
                except socket.timeout:
                    continue
                with conn:
                    conn.settimeout(2)
                    try:
                        conn.recv(4096)
                        conn.sendall(b"HTTP/1.0 401 Unauthorized\r\nContent-Length: 0\r\n\r\n")
                    except OSError:
                        pass

        t = threading.Thread(target=answer_401, daemon=True)
        t.start()
        try:
            shell = self.shell({}, port=port)
            shell.start()
            shell.wait_log(f"port {port} is taken by someone else (")
            line = shell.log_lines()[shell.index(f"port {port} is taken")]
            self.assertTrue(line.endswith("; GiveUp"), line)
            shell.wait_log("backend stopped")
            self.assertEqual(shell.index("ready ("), -1)
            self.assertEqual(shell.stop(), 0)
        finally:
            stop.set()
            t.join()
            squatter.close()

    def test_backend_dying_while_serving(self):
        shell = self.shell({"fork_grandchild": True})
        start = self.started(shell)
        grandchild = shell.records("grandchild")[0]["pid"]
        self.leftover_pids.append(grandchild)
        os.kill(start["pid"], signal.SIGKILL)
        shell.wait_log("backend exited unexpectedly (exit code: 137)", limit=5)
        self.assertFalse(os.path.exists(shell.pid_file()))
        self.assertTrue(eventually(lambda: not alive(grandchild), 3))
        self.assertEqual(sum(l.startswith("backend exited unexpectedly")
                             for l in shell.log_lines()), 1)
        self.assertEqual(shell.stop(), 0)


if __name__ == "__main__":
    INSTALL = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
