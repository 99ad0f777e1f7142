"""The type checkers catch what an application gets wrong in its calls of
corva.host: swapped or missing arguments and callbacks of the wrong shape,
in the host's methods and in `call`, as they do in the manager's own.

mypy --strict (and pyright, the test command's pinned one) run on a file of
misuses, each line of which must draw an error, and on a file of right uses,
which must draw none.
"""

import json
import os
import re
import subprocess
import sys

import pytest

from conftest import INSTALLED, SHIPPED_DIR

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

PRELUDE = '''\
import asyncio
from corva.host import PushHost
from corva.invalidations.hark import HarkAuthData
from corva.proto.status_proto import Status


def on_connection(status: Status, auth_data: HarkAuthData) -> None: ...
def on_notification(topic: str, version: int) -> None: ...
def on_status(status: Status) -> None: ...
def square(n: int) -> int: return n * n


def uses(host: PushHost) -> None:
'''

# Each line is a misuse that must draw an error.
MISUSES = [
    "host.start(-1, HarkAuthData(), on_connection, on_notification, on_status)",
    "host.start(HarkAuthData(), -1, on_notification, on_connection, on_status)",
    "host.start(HarkAuthData(), -1, on_connection, on_notification)",
    "host.start(HarkAuthData(), -1, lambda status: None, on_notification, on_status)",
    "host.subscribe_to_my_varno('token', 'subscriber', on_notification)",
    "host.purge_auth_data(HarkAuthData(), '0', on_status)",
    "host.restart(True)",
    "host.call(square, 'two')",
    "host.call(square)",
    "host.call(square, 1, 2)",
    "text: str = host.call(square, 2)",
    "host.call(host.manager.Start, -1, HarkAuthData(), lambda: None)",
    "asyncio.run(host.astart(HarkAuthData(), -1, on_connection, on_status, on_status))",
]

RIGHT = [
    "host.start(HarkAuthData(), -1, on_connection, on_notification, on_status)",
    "host.start(HarkAuthData(), 3, lambda s, d: print(s, d), lambda t, v: None, None)",
    "host.subscribe_to_my_varno('token', 'subscriber', on_status)",
    "host.purge_auth_data(HarkAuthData(), 0, on_status)",
    "host.restart(timeout=2.0)",
    "four: int = host.call(square, 2)",
    "host.call(lambda: host.manager.Restart())",
    "asyncio.run(host.astart(HarkAuthData(), -1, on_connection, on_notification, on_status))",
    "asyncio.run(host.arestart())",
]


def write(path, lines):
    path.write_text(PRELUDE + "".join("    %s\n" % line for line in lines))
    return PRELUDE.count("\n") + 1      # the first use's line number


def mypy(path):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    if not INSTALLED:
        env["MYPYPATH"] = SHIPPED_DIR
    return subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                           "--show-error-codes", "--no-error-summary", str(path)],
                          env=env, capture_output=True, text=True, cwd=str(path.parent))


def test_mypy_catches_each_misuse_and_passes_the_right_uses(tmp_path):
    misuses = tmp_path / "misuses.py"
    first = write(misuses, MISUSES)
    run = mypy(misuses)
    print(run.stdout)
    flagged = {int(n) for n in re.findall(r"^misuses\.py:(\d+): error: ", run.stdout,
                                          re.MULTILINE)}
    missed = [line for number, line in enumerate(MISUSES, first) if number not in flagged]
    assert missed == []
    right = tmp_path / "right.py"
    write(right, RIGHT)
    run = mypy(right)
    assert run.returncode == 0, run.stdout + run.stderr


def pyright(folder, path):
    (folder / "pyrightconfig.json").write_text(json.dumps({
        "extraPaths": [SHIPPED_DIR], "typeCheckingMode": "strict",
        "reportUnusedExpression": False, "reportUnusedVariable": False}))
    run = subprocess.run([os.path.join(ROOT, "tools", "pyright.sh"), "--outputjson", str(path)],
                         capture_output=True, text=True, cwd=str(folder))
    return [d for d in json.loads(run.stdout)["generalDiagnostics"] if d["severity"] == "error"]


def test_pyright_catches_each_misuse_and_passes_the_right_uses(tmp_path):
    if INSTALLED:
        pytest.skip("the installed package's types are checked by pyright --verifytypes there")
    right = tmp_path / "right.py"
    write(right, RIGHT)
    assert pyright(tmp_path, right) == []
    misuses = tmp_path / "misuses.py"
    first = write(misuses, MISUSES)
    lines = {d["range"]["start"]["line"] + 1 for d in pyright(tmp_path, misuses)}
    missed = [line for number, line in enumerate(MISUSES, first) if number not in lines]
    assert missed == []
