"""Loopback ports for tests that hand a port to a program before the program binds it.

A port the kernel hands out for bind(0) comes from its ephemeral range, which every outgoing
connection on the machine draws from too: between the test releasing it and the program binding
it, a connection of a test running in parallel may take it. free_port() therefore picks from
outside /proc/sys/net/ipv4/ip_local_port_range (and outside the reserved ports and the shell's
fixed backend ports 47080-47083), and holds an exclusive lock file LOCK_DIR/PORT.lock until the
process ends, so parallel test processes never pick the same port. The C++ helper
(tests/support/free_port.cpp) follows the same scheme with the same files.
"""

import errno
import fcntl
import os
import random
import socket

LOCK_DIR = "/tmp/corvane-test-ports"
LOWEST = 20000  # below this lie ports that services of the machine may expect to find free
FIXED = range(47080, 47084)  # the shell's own backend ports

_held = {}  # (lock directory, port) -> open lock file, kept for the life of the process


def parse_ranges(text):
    """The ports of "32768\t60999" (ip_local_port_range) or "48270-48279,50000"
    (ip_local_reserved_ports), as a set."""
    text = text.strip()
    if not text:
        return set()
    if "," not in text and "-" not in text:
        parts = text.split()
        if len(parts) == 2:
            return set(range(int(parts[0]), int(parts[1]) + 1))
    ports = set()
    for item in text.split(","):
        low, _, high = item.strip().partition("-")
        ports.update(range(int(low), int(high or low) + 1))
    return ports


def _read(path):
    try:
        with open(path, encoding="ascii") as f:
            return f.read()
    except OSError:
        return ""


def candidates(ephemeral=None, reserved=None):
    """Ports this helper may hand out, in ascending order, given the texts of the two proc files
    (this machine's when None)."""
    if ephemeral is None:
        ephemeral = _read("/proc/sys/net/ipv4/ip_local_port_range")
    if reserved is None:
        reserved = _read("/proc/sys/net/ipv4/ip_local_reserved_ports")
    taken = parse_ranges(ephemeral) | parse_ranges(reserved)
    taken.update(FIXED)
    return [p for p in range(LOWEST, 65536) if p not in taken]


def _bindable(port):
    # No SO_REUSEADDR: a listener, a bound socket or a connection still in TIME_WAIT on the port
    # all make it unfit for a program that binds it next.
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError as e:
            if e.errno in (errno.EADDRINUSE, errno.EACCES):
                return False
            raise
    return True


def pick_port(ports, lock_dir=LOCK_DIR):
    """The first port of `ports`, from a random start, whose lock this process gets and which
    can be bound; its lock stays held until release_port or the end of the process."""
    os.makedirs(lock_dir, mode=0o777, exist_ok=True)
    ports = list(ports)
    start = random.randrange(len(ports)) if ports else 0
    for port in ports[start:] + ports[:start]:
        if (lock_dir, port) in _held:
            continue
        fd = os.open(os.path.join(lock_dir, f"{port}.lock"),
                     os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(fd)
            continue
        if not _bindable(port):
            os.close(fd)
            continue
        _held[(lock_dir, port)] = fd
        return port
    raise RuntimeError(f"no free loopback port among {len(ports)} candidates "
                       f"(locks under {lock_dir})")


def release_port(port, lock_dir=LOCK_DIR):
    """Gives a port back before the process ends (a long run that picks many)."""
    fd = _held.pop((lock_dir, port), None)
    if fd is not None:
        os.close(fd)


def free_port():
    """A loopback port nothing is bound to, outside the ephemeral range, reserved to this
    process until it ends."""
    return pick_port(candidates())
