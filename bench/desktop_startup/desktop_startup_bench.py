#!/usr/bin/python3
"""Start-up figures of corvane-desktop (headless) against the fake backend, which answers at once.

Usage: desktop_startup_bench.py INSTALL_DIR [RUNS]

Per run it prints, from the desktop log's time stamps and the fake backend's record:
  to_spawn     shell launch -> "backend spawned" (configuration, data dir, port, spawn)
  to_ready     shell launch -> "ready (/api/desktop/status)"
  backend_up   spawn -> the backend's first served request: its own start plus the wait for
               the next 0.25 s poll, which the shell must keep; not the shell's share
  answer_to_ready  the backend answering the status poll -> the shell's ready line
  overhead     to_spawn + answer_to_ready: the shell's own share of to_ready
  peak_rss     the shell process's peak resident set (VmHWM) once fully started
and the median of each over all runs. The sample install is made to count as done, so every
run measures an ordinary (not first) launch.
"""

import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
from free_port import free_port  # noqa: E402


def log_times(path):
    out = {}
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                stamp, _, message = line.rstrip("\n").partition(" ")
                for key, prefix in (("spawned", "backend spawned pid="),
                                    ("ready", "ready (/api/desktop/status)"),
                                    ("full", "fully started")):
                    if message.startswith(prefix) and key not in out:
                        out[key] = float(stamp)
    except OSError:
        pass
    return out


def one_run(install, root):
    data = os.path.join(root, "data")
    runtime = os.path.join(root, "runtime")
    os.makedirs(os.path.join(data, "corvane_sample"))
    os.makedirs(runtime, mode=0o700)
    env = {"PATH": "/usr/bin:/bin", "HOME": root, "CORVANE_DESKTOP_DATA_DIR": data,
           "XDG_RUNTIME_DIR": runtime, "CORVANE_DESKTOP_PORT": str(free_port())}
    t0 = time.time()
    proc = subprocess.Popen([os.path.join(install, "corvane-desktop")], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    log = os.path.join(data, "logs", "desktop.log")
    deadline = time.monotonic() + 30
    times = {}
    while time.monotonic() < deadline and "full" not in times:
        time.sleep(0.01)
        times = log_times(log)
    rss_kib = 0
    with open(f"/proc/{proc.pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                rss_kib = int(line.split()[1])
    proc.send_signal(signal.SIGTERM)
    proc.wait(30)
    if "ready" not in times:
        raise SystemExit("the shell never reported ready")

    records = [json.loads(l) for l in open(os.path.join(data, "fake-backend-record.jsonl"))]
    start = next(r for r in records if r["kind"] == "start")
    requests = [r for r in records if r["kind"] == "request"]
    status_polls = [r for r in requests
                    if r["path"] == "/api/desktop/status" and r["t"] <= times["ready"]]
    backend_up = requests[0]["t"] - times["spawned"] if requests else 0.0
    answer_to_ready = times["ready"] - status_polls[-1]["t"] if status_polls else 0.0
    to_spawn = times["spawned"] - t0
    return {
        "to_spawn": to_spawn,
        "to_ready": times["ready"] - t0,
        "backend_up": backend_up,
        "answer_to_ready": answer_to_ready,
        "overhead": to_spawn + answer_to_ready,
        "peak_rss_mib": rss_kib / 1024.0,
        "python_start": start["t"] - times["spawned"],
    }


def main():
    install = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    results = []
    for i in range(runs):
        with tempfile.TemporaryDirectory(prefix="desktop-bench-") as root:
            r = one_run(install, root)
        results.append(r)
        print(f"run {i + 1}: to_spawn {r['to_spawn'] * 1000:.1f} ms, "
              f"to_ready {r['to_ready'] * 1000:.1f} ms, "
              f"backend_up {r['backend_up'] * 1000:.1f} ms, "
              f"answer_to_ready {r['answer_to_ready'] * 1000:.1f} ms, "
              f"overhead {r['overhead'] * 1000:.1f} ms, peak RSS {r['peak_rss_mib']:.1f} MiB")
    med = {k: statistics.median(r[k] for r in results) for k in results[0]}
    print(f"median of {runs}: to_spawn {med['to_spawn'] * 1000:.1f} ms, "
          f"to_ready {med['to_ready'] * 1000:.1f} ms, backend_up {med['backend_up'] * 1000:.1f} ms, "
          f"shell overhead {med['overhead'] * 1000:.1f} ms, peak RSS {med['peak_rss_mib']:.1f} MiB")


if __name__ == "__main__":
    main()
