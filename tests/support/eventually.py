"""A bounded wait on a condition, for the test scripts (the C++ form is corvane/testing/
eventually.h).

eventually(pred) calls pred every `step` seconds until it answers true or `limit` seconds have
passed, and answers whether it held; it looks once more at the deadline, so that a condition
that comes true during the last sleep still counts. The clock and the sleep can be given, so
that a test of a long limit costs no real time.
"""

import time

WAIT = 20.0  # the usual upper bound; conditions end their waits far sooner


def eventually(pred, limit=WAIT, step=0.05, clock=time.monotonic, sleep=time.sleep):
    end = clock() + limit
    while clock() < end:
        if pred():
            return True
        sleep(step)
    return pred()
