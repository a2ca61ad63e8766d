#!/usr/bin/python3
"""Tests of free_port.py: ports outside the ephemeral range, held against parallel processes."""

import fcntl
import os
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import free_port as fp  # noqa: E402

# Picks from the given ports and holds the lock until its standard input closes.
CHILD = f"""
import sys
sys.path.insert(0, {HERE!r})
import free_port
print(free_port.pick_port([int(p) for p in sys.argv[2:]], lock_dir=sys.argv[1]), flush=True)
sys.stdin.read()
"""


def locked_elsewhere(path):
    """Whether another open file (as another process would have) fails to lock `path`."""
    fd = os.open(path, os.O_RDWR)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


class Holders:
    """Child processes that each pick one of `ports` at the same time and hold it."""

    def __init__(self, count, ports, lock_dir):
        args = [sys.executable, "-c", CHILD, lock_dir] + [str(p) for p in ports]
        self.procs = [subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True) for _ in range(count)]

    def picked(self):
        out = []
        for p in self.procs:
            line = p.stdout.readline().strip()  # bounded: the child prints or exits at once
            out.append(int(line) if line else p.stderr.read().strip().splitlines()[-1])
        return out

    def close(self):
        for p in self.procs:
            p.stdin.close()
            p.wait(10)
            p.stdout.close()
            p.stderr.close()


class ParseRanges(unittest.TestCase):
    def test_the_forms_of_the_proc_files(self):
        for text, want in [("32768\t60999\n", set(range(32768, 61000))),
                           ("48270-48279\n", set(range(48270, 48280))),
                           ("50000,50002-50003\n", {50000, 50002, 50003}),
                           ("\n", set())]:
            with self.subTest(text=text):
                self.assertEqual(fp.parse_ranges(text), want)


class Candidates(unittest.TestCase):
    def test_the_ephemeral_reserved_and_fixed_ports_are_left_out(self):
        ports = fp.candidates("1024\t40000\n", "50000-50001,60000\n")
        self.assertEqual(ports[0], 40001)
        self.assertEqual(ports[-1], 65535)
        for port in [*fp.FIXED, 50000, 50001, 60000]:
            self.assertNotIn(port, ports)
        self.assertEqual(len(ports), 65535 - 40000 - len(fp.FIXED) - 3)
        # With no room left outside the ephemeral range, nothing is offered rather than a port
        # an outgoing connection may take.
        self.assertEqual(fp.candidates("1024 65535", ""), [])


class FreePort(unittest.TestCase):
    def test_a_port_outside_the_ephemeral_range_that_is_free_and_held(self):
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            ephemeral = fp.parse_ranges(f.read())
        ports = [fp.free_port() for _ in range(3)]
        self.assertEqual(len(set(ports)), 3, ports)
        for port in ports:
            self.assertNotIn(port, ephemeral)
            self.assertNotIn(port, fp.FIXED)
            with socket.socket() as c:
                self.assertNotEqual(c.connect_ex(("127.0.0.1", port)), 0, port)
            with socket.socket() as s:
                s.bind(("127.0.0.1", port))
            self.assertTrue(locked_elsewhere(os.path.join(fp.LOCK_DIR, f"{port}.lock")))
        fp.release_port(ports[0])
        self.assertFalse(locked_elsewhere(os.path.join(fp.LOCK_DIR, f"{ports[0]}.lock")))


class PickPort(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="free-port-test-")
        # Real free ports (held in the shared lock directory for this test's life), picked from
        # again through a lock directory of the test's own.
        self.ports = [fp.free_port() for _ in range(6)]

    def tearDown(self):
        for port in self.ports:
            fp.release_port(port)
        self.tmp.cleanup()

    def test_parallel_processes_never_share_a_port_and_the_last_finds_none(self):
        holders = Holders(len(self.ports), self.ports, self.tmp.name)
        try:
            picked = holders.picked()
            self.assertTrue(all(isinstance(p, int) for p in picked), picked)
            self.assertEqual(sorted(picked), sorted(self.ports))
            with self.assertRaises(RuntimeError):
                fp.pick_port(self.ports, lock_dir=self.tmp.name)
        finally:
            holders.close()
        # Their locks end with them.
        self.assertIn(fp.pick_port(self.ports, lock_dir=self.tmp.name), self.ports)

    def test_a_port_someone_is_bound_to_is_passed_over_and_its_lock_let_go(self):
        busy, free = self.ports[:2]
        for listening in (True, False):
            with self.subTest(listening=listening), socket.socket() as squatter:
                squatter.bind(("127.0.0.1", busy))
                if listening:
                    squatter.listen(1)
                with self.assertRaises(RuntimeError):
                    fp.pick_port([busy], lock_dir=self.tmp.name)
                self.assertFalse(locked_elsewhere(os.path.join(self.tmp.name, f"{busy}.lock")))
                for _ in range(4):  # whatever the random start
                    port = fp.pick_port([busy, free], lock_dir=self.tmp.name)
                    self.assertEqual(port, free)
                    fp.release_port(port, lock_dir=self.tmp.name)


if __name__ == "__main__":
    unittest.main(verbosity=2)
