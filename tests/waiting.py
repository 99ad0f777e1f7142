"""Waiting in tests for what other threads do, with a bound."""

import contextlib
import signal
import subprocess
import sys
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


@contextlib.contextmanager
def sigint_handled():
    """Makes SIGINT handled in this process while children are started, so
    that they get its default action, as from a terminal, also where this
    process was started with SIGINT ignored (a background job of a shell
    without job control): an ignored signal stays ignored across exec (and
    a shell script cannot trap it then), a handled one does not."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


def signalled_after_first_line(argv, signum):
    """Runs the script `argv` (under this interpreter), sends it `signum` as
    soon as it printed its first line, as whoever reads that line may, and
    returns (that line, its exit status, its standard error)."""
    with sigint_handled():
        process = subprocess.Popen([sys.executable] + list(argv), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
    try:
        line = process.stdout.readline()
        process.send_signal(signum)
        _, errors = process.communicate(timeout=TIMEOUT)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    return line, process.returncode, errors
