#!/usr/bin/python3
"""Tests of eventually.py on a clock of the test's own: how often it looks, when it gives up."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from eventually import eventually  # noqa: E402


class FakeTime:
    """A clock that only sleep() moves; pred() comes true once the clock reaches `true_at`."""

    def __init__(self, true_at):
        self.now = 1000.0
        self.true_at = None if true_at is None else self.now + true_at
        self.looks = 0
        self.slept = []

    def clock(self):
        return self.now

    def sleep(self, secs):
        self.slept.append(secs)
        self.now += secs

    def pred(self):
        self.looks += 1
        return self.true_at is not None and self.now >= self.true_at


class Eventually(unittest.TestCase):
    def test_waits_until_the_condition_holds_or_the_limit_passes(self):
        # (when the condition comes true, limit, step) -> (answer, looks, seconds slept)
        cases = [
            ("true at once", 0.0, 5.0, 1.0, True, 1, 0.0),
            ("true after three steps", 3.0, 5.0, 1.0, True, 4, 3.0),
            ("never true", None, 5.0, 1.0, False, 6, 5.0),
            ("true only at the deadline", 5.0, 5.0, 1.0, True, 6, 5.0),
            ("true just after the deadline", 6.0, 5.0, 1.0, False, 6, 5.0),
            ("no time at all", None, 0.0, 1.0, False, 1, 0.0),
        ]
        for name, true_at, limit, step, answer, looks, slept in cases:
            with self.subTest(name):
                t = FakeTime(true_at)
                got = eventually(t.pred, limit=limit, step=step, clock=t.clock, sleep=t.sleep)
                self.assertIs(got, answer)
                self.assertEqual(t.looks, looks)
                self.assertEqual(sum(t.slept), slept)
                self.assertTrue(all(s == step for s in t.slept))

    def test_real_clock_ends_as_soon_as_the_condition_holds(self):
        calls = []
        self.assertTrue(eventually(lambda: calls.append(1) or len(calls) >= 3, step=0.001))
        self.assertEqual(len(calls), 3)


if __name__ == "__main__":
    unittest.main()
