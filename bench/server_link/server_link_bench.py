#!/usr/bin/python3
"""Figures of the shell running its connector: the real corvane-desktop, the fake backend asking
for the connector, the real rerudad signing in over wss to the fake Corvane service (a test CA
trusted in a private mount namespace, so run it as root).

Usage: server_link_bench.py INSTALL_DIR FAKE_SERVICE MAKE_TEST_CA [RUNS]

Per run it prints:
  to_signed_in  the backend's first run=true launch answer -> the connector's "signed in to
                Corvane" line in logs/rerudad.log (the shell's start of the connector, the
                connector's own start, TLS and the tunnel sign-in)
  idle_rss      the connector's resident set (VmRSS) 3 s after it signed in, idle on the tunnel
and the median of each over all runs.
"""

import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e", "desktop"))
import desktop_e2e  # noqa: E402
from desktop_e2e import Shell, eventually, free_port  # noqa: E402

KEY = "k3y-abcdefghijklmnopqrstuvwxyz-0123456789"


def one_run(root, service, ca):
    port_file = os.path.join(root, "service-port")
    svc = subprocess.Popen([service, "--key", KEY, "--cert", os.path.join(ca, "server.pem"),
                            "--cert-key", os.path.join(ca, "server.key"), "--port-file",
                            port_file, "--report", os.path.join(root, "report.jsonl"),
                            "--port", "0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shell = None
    try:
        assert eventually(lambda: os.path.exists(port_file) and open(port_file).read().strip())
        launch = {"run": True, "fingerprint": "bench", "slot": 5, "tunnel_key": KEY,
                  "endpoint": f"https://127.0.0.1:{int(open(port_file).read())}",
                  "control_address": f"127.0.0.1:{free_port()}", "org_name": "Acme"}
        shell = Shell(os.path.join(root, "shell"), free_port(), {"rerudad_launch": launch})
        shell.start()
        log = os.path.join(shell.data, "logs", "rerudad.log")
        signed_at = None
        deadline = time.time() + 60
        while signed_at is None and time.time() < deadline:
            if os.path.exists(log) and "signed in to Corvane" in open(log, errors="replace").read():
                signed_at = time.time()
            time.sleep(0.005)
        if signed_at is None:
            raise RuntimeError("the connector never signed in:\n" + shell.log_text())
        polls = [r["t"] for r in shell.records("request")
                 if r["path"] == "/api/desktop/server-link/rerudad/launch"]
        started = [l for l in shell.log_lines() if l.startswith("rerudad started pid=")]
        pid = int(re.match(r"rerudad started pid=(\d+)", started[0]).group(1))
        time.sleep(3)
        with open(f"/proc/{pid}/status") as f:
            rss = int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))
        return signed_at - polls[0], rss
    finally:
        if shell:
            shell.stop()
        svc.terminate()
        svc.wait()


def main():
    install, service, make_ca = sys.argv[1], sys.argv[2], sys.argv[3]
    runs = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    if "SERVER_LINK_BENCH_CA" not in os.environ:
        ca = tempfile.mkdtemp(prefix="server-link-bench-ca-")
        try:
            subprocess.run(["bash", make_ca, ca], check=True)
            cmd = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                   'mount --bind "$0" "$1" && shift && exec "$@"', os.path.join(ca, "ca.pem"),
                   "/etc/ssl/certs/ca-certificates.crt", sys.executable,
                   os.path.abspath(__file__)] + sys.argv[1:]
            return subprocess.call(cmd, env=dict(os.environ, SERVER_LINK_BENCH_CA=ca))
        finally:
            shutil.rmtree(ca, ignore_errors=True)
    desktop_e2e.INSTALL = os.path.abspath(install)
    ca = os.environ["SERVER_LINK_BENCH_CA"]
    times, rss = [], []
    for i in range(runs):
        with tempfile.TemporaryDirectory(prefix="server-link-bench-") as root:
            t, r = one_run(root, service, ca)
        times.append(t)
        rss.append(r)
        print(f"run {i + 1}: to_signed_in={t * 1000:.0f} ms idle_rss={r} kB", flush=True)
    print(f"median: to_signed_in={statistics.median(times) * 1000:.0f} ms "
          f"idle_rss={statistics.median(rss):.0f} kB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
