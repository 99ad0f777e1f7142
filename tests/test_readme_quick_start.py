"""The README's quick start is a program that works: taken from the README
as it is, run against the loopback push service over HTTPS, it prints the
connection and the pushed changes and ends cleanly on Ctrl-C; and its
types check with mypy --strict."""

import os
import queue
import re
import signal
import subprocess
import sys
import threading

import pytest

import loopback_push_service
from conftest import INSTALLED, SHIPPED_DIR, _ROOT
from hosts import TIMEOUT
from waiting import sigint_handled

README = os.path.join(_ROOT, "README.md")


def quick_start_program():
    """The first python block under the README's "## Quick start"."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = text[text.index("\n## Quick start\n"):]
    section = section[:section.index("\n## ", 1)]
    match = re.search(r"```python\n(.*?)```", section, re.DOTALL)
    assert match, "no python block in the quick start"
    return match.group(1)


def child_env(**extra):
    env = dict(os.environ, **extra)
    env.pop("PYTHONPATH", None)
    if not INSTALLED:
        env["PYTHONPATH"] = SHIPPED_DIR
    return env


@pytest.fixture
def program(tmp_path):
    path = tmp_path / "push_client.py"
    path.write_text(quick_start_program(), encoding="utf-8")
    return path


def test_the_quick_start_receives_notifications_and_ends_on_ctrl_c(program, tls_files):
    with loopback_push_service.LoopbackPushService(tls_cert=tls_files.chain,
                                                   tls_key=tls_files.key) as service:
        with sigint_handled():         # Ctrl-C reaches it as from a terminal
            child = subprocess.Popen([sys.executable, str(program), service.base_url],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True,
                                     env=child_env(SSL_CERT_FILE=tls_files.ca))
        lines = queue.Queue()
        reader = threading.Thread(target=lambda: [lines.put(line) for line in child.stdout])
        reader.start()
        seen = []

        def expect(wanted):
            while wanted not in seen:
                seen.append(lines.get(timeout=TIMEOUT).rstrip("\n"))

        try:
            expect("connection: SUCCESS")
            service.inject_many([{"topic": "Varno", "version": 41},
                                 {"topic": "team-varno-7", "version": 3}])
            expect("changed: Varno version 42")
            expect("changed: team-varno-7 version 4")
            # Ctrl-C where the program waits for it: in input(), which has
            # said its prompt (the callbacks print from the host's thread).
            expect("receiving; Enter or Ctrl-C ends")
            child.send_signal(signal.SIGINT)
            assert child.wait(TIMEOUT) == 0
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            reader.join(TIMEOUT)
            stderr = child.stderr.read()
            child.stdin.close()
            child.stderr.close()
            child.stdout.close()
    print("\n".join(seen))
    assert sorted(seen) == sorted(["receiving; Enter or Ctrl-C ends", "connection: SUCCESS",
                                   "changed: Varno version 42",
                                   "changed: team-varno-7 version 4"])
    assert stderr == ""            # the core's lines went to logging, below its WARNING
    assert service.count("acked") == 2


def test_the_quick_start_type_checks(program, tmp_path):
    env = child_env()
    if not INSTALLED:
        env["MYPYPATH"] = SHIPPED_DIR
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                          str(program)], env=env, capture_output=True, text=True,
                         cwd=str(tmp_path))
    assert run.returncode == 0, run.stdout + run.stderr
