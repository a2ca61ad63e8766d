#!/usr/bin/python3
"""End-to-end tests of the shell running its connector.

The real corvane-desktop runs from a test installation whose python/bin/python3 is the fake
backend, scripted to ask for the connector; rerudad/rerudad is the real connector (or, in one
test, a recorder in its place) and signs in over wss to the fake Corvane service. The service's
certificate comes from a throw-away CA that the connector trusts only because this program runs
itself again in a private mount namespace with that CA bound over the system's CA file: the
connector's environment stays exactly what the shell gives it. Needs root (as CI runs).

  server_link_e2e.py INSTALL_DIR FAKE_SERVICE MAKE_TEST_CA RECORDER [unittest arguments...]
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
import desktop_e2e  # noqa: E402
from desktop_e2e import Shell, alive, eventually, free_port  # noqa: E402

KEY = "k3y-abcdefghijklmnopqrstuvwxyz-0123456789"
SYSTEM_CA = "/etc/ssl/certs/ca-certificates.crt"
WAIT = 30.0
ARGS = {}


def connector_names():
    return ["ALLOWED_DESTINATIONS", "CORVANE_ENDPOINT", "PATH", "RERUDAD_CAPABILITIES",
            "RERUDAD_CONTROL_ADDRESS", "RERUDAD_DESKTOP_GATEWAY_FD", "RERUDAD_HOST_KIND",
            "RERUDAD_MODE", "RERUDAD_SLOT", "RERUDAD_STATE_DIR", "RERUDAD_TUNNEL_KEY_FD"]


class ServerLinkE2E(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="server-link-e2e-")
        self.ca = os.environ["SERVER_LINK_E2E_CA"]
        self.procs = []
        self.shells = []
        self.pids = []

    def tearDown(self):
        for shell in self.shells:
            shell.stop(signal.SIGKILL)
        for p in self.procs:
            p.kill()
            p.wait()
        for pid in self.pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.tmp.cleanup()

    def service(self):
        port_file = os.path.join(self.tmp.name, "service-port")
        self.report = os.path.join(self.tmp.name, "service-report.jsonl")
        p = subprocess.Popen([ARGS["service"], "--key", KEY,
                              "--cert", os.path.join(self.ca, "server.pem"),
                              "--cert-key", os.path.join(self.ca, "server.key"),
                              "--port-file", port_file, "--report", self.report, "--port", "0"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        self.assertTrue(eventually(lambda: os.path.exists(port_file) and
                                   open(port_file).read().strip() != "", WAIT))
        return int(open(port_file).read())

    def launch(self, service_port, fingerprint="fp-one-0123456789", **more):
        data = {"run": True, "fingerprint": fingerprint,
                "endpoint": f"https://127.0.0.1:{service_port}", "slot": 5,
                "control_address": f"127.0.0.1:{free_port()}", "tunnel_key": KEY,
                "org_name": "Acme"}
        data.update(more)
        return data

    def shell(self, launch, install=None, extra_env=None):
        root = os.path.join(self.tmp.name, f"shell{len(self.shells)}")
        os.makedirs(root)
        desktop_e2e.INSTALL = install or ARGS["install"]
        s = Shell(root, free_port(), {"rerudad_launch": launch}, extra_env)
        self.shells.append(s)
        s.start()
        return s

    def script(self, shell, launch, **more):
        script = {"rerudad_launch": launch}
        script.update(more)
        path = os.path.join(shell.data, "fake-backend-script.json")
        with open(path + ".new", "w") as f:
            json.dump(script, f)
        os.replace(path + ".new", path)

    def started_pid(self, shell, after=0):
        shell.wait_log("rerudad started pid=", limit=WAIT)
        self.assertTrue(eventually(
            lambda: len(self.started_lines(shell)) > after, WAIT), shell.log_text())
        pid = int(re.match(r"rerudad started pid=(\d+)", self.started_lines(shell)[after]).group(1))
        self.pids.append(pid)
        return pid

    @staticmethod
    def started_lines(shell):
        return [l for l in shell.log_lines() if l.startswith("rerudad started pid=")]

    def rerudad_log(self, shell):
        try:
            with open(os.path.join(shell.data, "logs", "rerudad.log"), encoding="utf-8",
                      errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def assert_key_nowhere(self, shell, pid=None):
        if pid is not None and alive(pid):
            for name in ("environ", "cmdline"):
                with open(f"/proc/{pid}/{name}", "rb") as f:
                    self.assertNotIn(KEY.encode(), f.read(), name)
        for folder, _, files in os.walk(os.path.join(shell.data, "logs")):
            for name in files:
                with open(os.path.join(folder, name), "rb") as f:
                    self.assertNotIn(KEY.encode(), f.read(), name)

    def test_connector_signs_in_with_the_piped_key_and_follows_the_launch(self):
        port = self.service()
        shell = self.shell(self.launch(port))
        first = self.started_pid(shell)
        self.assertIn(f"rerudad started pid={first} slot=5 fingerprint=fp-one-0...",
                      shell.log_lines())
        self.assertTrue(eventually(lambda: "signed in to Corvane" in self.rerudad_log(shell),
                                   WAIT), self.rerudad_log(shell))
        with open(f"/proc/{first}/environ", "rb") as f:
            names = sorted(e.split(b"=", 1)[0].decode() for e in f.read().split(b"\0") if e)
        self.assertEqual(names, connector_names())
        with open(f"/proc/{first}/cmdline", "rb") as f:
            self.assertEqual(f.read().split(b"\0")[1:], [b"run", b""])
        self.assert_key_nowhere(shell, first)

        # A new fingerprint: the old connector is stopped, a new one starts in the same cycle.
        self.script(shell, self.launch(port, fingerprint="fp-two"))
        second = self.started_pid(shell, after=1)
        self.assertNotEqual(first, second)
        self.assertTrue(eventually(lambda: not alive(first), 5))
        self.assertTrue(any(l.startswith(f"rerudad stopped pid={first} (the launch changed); ")
                            for l in shell.log_lines()), shell.log_text())

        self.script(shell, {"run": False})
        shell.wait_log(f"rerudad stopped pid={second} (the backend does not want it running); ",
                       limit=WAIT)
        self.assertTrue(eventually(lambda: not alive(second), 5))
        # The connector said GO_AWAY on SIGTERM before it ended.
        self.assertIn('"go_away":true', open(self.report).read().replace(" ", ""))
        self.assert_key_nowhere(shell)
        self.assertEqual(shell.stop(), 0)

    def test_the_connector_inherits_exactly_its_contract(self):
        install = os.path.join(self.tmp.name, "install")
        shutil.copytree(ARGS["install"], install, symlinks=True)
        shutil.copy(ARGS["recorder"], os.path.join(install, "rerudad", "rerudad"))
        shell = self.shell(self.launch(4443), install=install)
        pid = self.started_pid(shell)
        shell.wait_log(f"rerudad exited by itself pid={pid} (exit code: 0); ", limit=WAIT)
        lines = self.rerudad_log(shell).splitlines()
        env = sorted(l[4:].split("=", 1)[0] for l in lines if l.startswith("env "))
        self.assertEqual(env, connector_names())
        fds = dict(l[3:].split(" -> ", 1) for l in lines if l.startswith("fd "))
        log = os.path.realpath(os.path.join(shell.data, "logs", "rerudad.log"))
        self.assertEqual(sorted(fds), ["0", "1", "2", "3", "4"], lines)
        self.assertEqual([fds["0"], fds["1"], fds["2"]], ["/dev/null", log, log])
        self.assertTrue(fds["3"].startswith("pipe:") and fds["4"].startswith("pipe:"), fds)
        self.assertIn(f"pipe RERUDAD_TUNNEL_KEY_FD={KEY}", lines)
        self.assertTrue(any(re.fullmatch(r"pipe RERUDAD_DESKTOP_GATEWAY_FD=127\.0\.0\.1:\d+", l)
                            for l in lines), lines)

    def test_sigkill_of_the_connector_and_of_the_shell(self):
        port = self.service()
        shell = self.shell(self.launch(port))
        first = self.started_pid(shell)
        os.kill(first, signal.SIGKILL)
        shell.wait_log(f"rerudad exited by itself pid={first} (signal: SIGKILL); logs/rerudad.log "
                       "has ", limit=WAIT)
        # Another fingerprint is not held back by the throttle.
        self.script(shell, self.launch(port, fingerprint="fp-after-kill"))
        second = self.started_pid(shell, after=1)
        shell.stop(signal.SIGKILL)
        self.assertTrue(eventually(lambda: not alive(second), 10),
                        f"connector {second} outlived the shell")

    def test_pause_from_the_tray_stops_the_connector(self):
        port = self.service()
        # The steps begin 6 s after the dashboard opens; the first poll comes 5 s after the
        # backend's full start, so the pause item is there by the click.
        shell = self.shell(self.launch(port),
                           extra_env={"CORVANE_DESKTOP_TEST_STEPS": "wait:6\ntray:rerudad-pause"})
        pid = self.started_pid(shell)
        shell.wait_log("server use of this computer: paused=true", limit=WAIT)
        shell.wait_log(f"rerudad stopped pid={pid} (the owner paused it from the menu bar); ",
                       limit=5)
        posts = [r for r in shell.records("request")
                 if r["path"] == "/api/desktop/server-link/rerudad/pause"]
        self.assertEqual([p["body"] for p in posts], ['{"paused":true}'])
        self.assertEqual(posts[0]["headers"].get("X-Corvane-Desktop-Key"), desktop_e2e.SECRET)
        # The backend now answers run=false: no connector comes back.
        polls = len([r for r in shell.records("request")
                     if r["path"] == "/api/desktop/server-link/rerudad/launch"])
        self.assertTrue(eventually(lambda: len(
            [r for r in shell.records("request")
             if r["path"] == "/api/desktop/server-link/rerudad/launch"]) > polls, WAIT))
        self.assertEqual(len(self.started_lines(shell)), 1)


def in_private_namespace():
    """Runs this program again in a mount namespace where the test CA is the system's CA file."""
    ca = tempfile.mkdtemp(prefix="server-link-ca-")
    try:
        subprocess.run(["bash", ARGS["make_ca"], ca], check=True)
        env = dict(os.environ, SERVER_LINK_E2E_CA=ca)
        cmd = ["unshare", "-m", "--propagation", "private", "sh", "-c",
               'mount --bind "$0" "$1" && shift && exec "$@"',
               os.path.join(ca, "ca.pem"), SYSTEM_CA, sys.executable,
               os.path.abspath(__file__)] + sys.argv[1:]
        return subprocess.call(cmd, env=env)
    finally:
        shutil.rmtree(ca, ignore_errors=True)


if __name__ == "__main__":
    ARGS.update(install=os.path.abspath(sys.argv[1]), service=sys.argv[2], make_ca=sys.argv[3],
                recorder=sys.argv[4])
    if "SERVER_LINK_E2E_CA" not in os.environ:
        sys.exit(in_private_namespace())
    unittest.main(argv=[sys.argv[0]] + sys.argv[5:], verbosity=2)
