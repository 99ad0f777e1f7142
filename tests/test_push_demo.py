"""The push demo that ./tools/run.sh runs, whole, on the shipped module."""

import os
import re
import subprocess
import sys

from conftest import SHIPPED_DIR

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_the_demo_shows_every_step_and_the_hosts_one_warning():
    env = dict(os.environ, PYTHONPATH=SHIPPED_DIR)
    run = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "push_demo.py")],
                         env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    said = [re.sub(r"^\[ *[0-9.]+s\] ", "", line) for line in run.stdout.splitlines()]
    assert said[-1] == "done" and run.stderr == ""
    for step in ("connection status: SUCCESS", "notification: topic=Varno version=42",
                 "retry scheduled in 250 ms", "retry scheduled in 333 ms",
                 "the kept data was reused: no new check-in, no new registration"):
        assert step in said, run.stdout
    warnings = [line for line in said if line.startswith("the host warns: ")]
    assert len(warnings) == 1 and warnings[0].endswith("answered HTTP 503"), run.stdout
