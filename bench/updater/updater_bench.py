#!/usr/bin/env python3
"""Updater figures for a 256 MiB archive on loopback, side by side with the command-line tools:
download throughput against curl's, the signature check against b2sum, and the time from an
archive in memory to the new installation's program having run.

Usage: updater_bench.py UPDATER_BENCH FAKE_FEED [MiB]
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROUNDS = 3


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw)


def seconds_of(output):
    for line in output.splitlines():
        if line.startswith("seconds "):
            return float(line.split()[1])
    raise RuntimeError("no figure in: " + output)


def timed(args):
    t0 = time.perf_counter()
    run(args)
    return time.perf_counter() - t0


def main():
    bench, feed = sys.argv[1], sys.argv[2]
    mib = int(sys.argv[3]) if len(sys.argv) > 3 else 256
    work = tempfile.mkdtemp(prefix="updater-bench-")
    try:
        # The installation: the program (a script that exits at once) and incompressible data,
        # so the archive is about the size asked for.
        tree = os.path.join(work, "tree")
        os.makedirs(tree)
        with open(os.path.join(tree, "corvane-desktop"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(tree, "corvane-desktop"), 0o755)
        with open(os.path.join(tree, "payload.bin"), "wb") as f:
            for _ in range(mib):
                f.write(os.urandom(1 << 20))
        archive = os.path.join(work, "update.tar.gz")
        run(["sh", "-c", f"tar -C '{tree}' -cf - . | gzip -1 > '{archive}'"])
        size = os.path.getsize(archive)
        run(["minisign", "-G", "-W", "-p", os.path.join(work, "k.pub"), "-s",
             os.path.join(work, "k.sec")])
        run(["minisign", "-S", "-s", os.path.join(work, "k.sec"), "-m", archive, "-t",
             "version:9.9.9"])

        script = os.path.join(work, "script.json")
        with open(script, "w") as f:
            json.dump({"/update.tar.gz": {"file": archive, "etag": '"b"'}}, f)
        server = subprocess.Popen([sys.executable, feed, script, os.path.join(work, "req.log")],
                                  stdout=subprocess.PIPE, text=True)
        port = int(server.stdout.readline().split()[1])
        url = f"http://127.0.0.1:{port}/update.tar.gz"
        try:
            ours, theirs = [], []
            for i in range(ROUNDS):
                target = os.path.join(work, f"dl{i}")
                ours.append(seconds_of(run([bench, "download", url, target]).stdout))
                os.remove(target + ".download")
                theirs.append(timed(["curl", "-s", "-o", os.path.join(work, "curl.out"), url]))
            d_ours, d_curl = min(ours), min(theirs)
        finally:
            server.terminate()
            server.wait()

        checks = [seconds_of(run([bench, "verify", archive, archive + ".minisig",
                                  os.path.join(work, "k.pub"), "9.9.9"]).stdout)
                  for _ in range(ROUNDS)]
        b2 = [timed(["b2sum", archive]) for _ in range(ROUNDS)]

        installs = []
        for i in range(ROUNDS):
            inst = os.path.join(work, f"install{i}", "Corvane")
            os.makedirs(inst)
            installs.append(seconds_of(run([bench, "install", archive, inst]).stdout))
            shutil.rmtree(os.path.dirname(inst))

        mb = size / 1e6
        print(f"archive: {size / (1 << 20):.1f} MiB (best of {ROUNDS})")
        print(f"{'':24}{'updater':>14}{'reference':>14}{'ratio':>8}")
        print(f"{'download MB/s':24}{mb / d_ours:14.1f}{mb / d_curl:14.1f}"
              f"{d_curl / d_ours * 100:7.0f}%   (reference: curl CLI)")
        print(f"{'signature check MB/s':24}{mb / min(checks):14.1f}{mb / min(b2):14.1f}"
              f"{min(b2) / min(checks) * 100:7.0f}%   (reference: b2sum; includes process start)")
        print(f"{'install+relaunch s':24}{min(installs):14.3f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
