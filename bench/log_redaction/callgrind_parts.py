#!/usr/bin/env python3
"""Tables of the parts that log_redaction_bench dumps under callgrind.

Run the benchmark's --linearity or --per_pass mode under callgrind, e.g.

  valgrind --tool=callgrind --cache-sim=yes --D1=49152,12,64 --LL=1048576,8,64 \\
      --callgrind-out-file=out/cg log_redaction_bench --rows=mix: --linearity=1

then `callgrind_parts.py out/cg` prints, for each part ("row/KiB" or "row/KiB/pass/run"),
instructions per input byte, D1 and LL misses (reads plus writes) per KiB of input, and for
each row the ratio of instructions and of LL misses from one size to the next. With several
runs of one part (--linearity=N, or --per_pass), the smallest count is shown: under callgrind
the runs of a call differ only in what the cache holds when it starts.
"""

import glob
import re
import sys
from collections import OrderedDict


PASS_PART = re.compile(r"^(.*/\d+/[^/]+)/\d+$")
SIZE_PART = re.compile(r"^(.*)/(\d+)(?:/([^/]+))?$")


def parts(prefix):
    found = OrderedDict()
    for path in sorted(glob.glob(prefix + ".*"), key=lambda p: int(p.rsplit(".", 1)[1])
                       if p.rsplit(".", 1)[1].isdigit() else -1):
        name, events, summary = None, None, None
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("desc: Trigger: Client Request: "):
                    name = line.split(": ", 3)[3].strip()
                elif line.startswith("events: "):
                    events = line.split()[1:]
                elif line.startswith("summary: "):
                    summary = [int(v) for v in line.split()[1:]]
                    break
        if not name or not events or not summary:
            continue
        counts = dict(zip(events, summary))
        # A per-pass part ends in its run's index; the runs of one pass form one key.
        key = PASS_PART.sub(r"\1", name)
        if key not in found or counts["Ir"] < found[key]["Ir"]:
            found[key] = counts
    return found


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: callgrind_parts.py CALLGRIND_OUT_PREFIX")
    found = parts(sys.argv[1])
    if not found:
        sys.exit("no parts named by the benchmark under " + sys.argv[1])
    print(f"{'part':44} {'Ir':>13} {'Ir/B':>7} {'D1m/KiB':>8} {'LLm/KiB':>8}"
          f" {'Ir x':>6} {'LLm x':>6}")
    last = {}
    for key, c in found.items():
        m = SIZE_PART.match(key)
        if not m:
            continue
        row, kib, rest = m.group(1), int(m.group(2)), m.group(3) or ""
        size = kib
        d1 = c.get("D1mr", 0) + c.get("D1mw", 0)
        ll = c.get("DLmr", 0) + c.get("DLmw", 0)
        ratio_ir = ratio_ll = ""
        prev = last.get((row, rest))
        if prev and prev[0] < size:
            ratio_ir = f"{c['Ir'] / prev[1]['Ir']:.3f}"
            pll = prev[1].get("DLmr", 0) + prev[1].get("DLmw", 0)
            ratio_ll = f"{ll / pll:.2f}" if pll else ""
        last[(row, rest)] = (size, c)
        print(f"{key:44} {c['Ir']:13,} {c['Ir'] / (kib * 1024):7.1f} {d1 / kib:8.1f}"
              f" {ll / kib:8.1f} {ratio_ir:>6} {ratio_ll:>6}")


if __name__ == "__main__":
    main()
