"""Waiting in tests for what other threads do, with a bound."""

import threading

# How long a test waits for anything before it fails, in seconds.
TIMEOUT = 10


def wait_until(predicate, timeout=TIMEOUT):
    """Waits for `predicate` to hold, checking every 10 ms; returns it."""
    event = threading.Event()
    for _ in range(int(timeout * 100)):
        if predicate():
            return True
        event.wait(0.01)
    return predicate()
