"""Puts the test build of the module on the path.

CORVA_BUILD_DIR (default: build/) holds python/corva.so, the shipped module,
and python-testing/corva.so, the same module with the extra submodule
"corva._testhooks" through which tests drive the core. Tests import the
test build; tests of the shipped module's own surface run it in a
subprocess (see shipped_module).

With CORVA_TEST_INSTALLED=1 (tools/check_installed_wheel.sh) nothing is put
on the path: the tests it names import corva as the interpreter finds it,
the package installed from the wheel.
"""

import os
import subprocess
import sys

import pytest

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.environ.get("CORVA_BUILD_DIR", os.path.join(_ROOT, "build"))
SHIPPED_DIR = os.path.join(BUILD_DIR, "python")
TESTING_DIR = os.path.join(BUILD_DIR, "python-testing")
INSTALLED = os.environ.get("CORVA_TEST_INSTALLED") == "1"
if not INSTALLED:
    sys.path.insert(0, TESTING_DIR)
# Checks of the installed package, run only by tools/check_installed_wheel.sh.
collect_ignore = [] if INSTALLED else ["test_installed_wheel.py"]
# The loopback push service and the reference host.
sys.path.insert(0, os.path.join(_ROOT, "tools"))


def run_shipped(code):
    """Runs `code` in a fresh interpreter that imports the shipped module."""
    env = dict(os.environ, PYTHONPATH=SHIPPED_DIR)
    return subprocess.run([sys.executable, "-c", code], env=env,
                          capture_output=True, text=True)


@pytest.fixture
def shipped_module():
    return run_shipped
