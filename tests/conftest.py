"""Puts the test build of the module on the path.

CORVA_BUILD_DIR (default: build/) holds python/, where the package corva is
laid out as the wheel installs it (corva/__init__<extension suffix>, the
shipped module, with links to its stubs and to host/, corva.host), and
python-testing/, laid out the same with the test build of the module: the
same module with the extra submodule "corva._testhooks" through which tests
drive the core. Tests import the test build; tests of the shipped module's
own surface run it in a subprocess (see shipped_module).

With CORVA_TEST_INSTALLED=1 (tools/check_installed_wheel.sh) nothing is put
on the path: the tests it names import corva as the interpreter finds it,
the package installed from the wheel.
"""

import os
import subprocess
import sys
import sysconfig

import pytest

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.environ.get("CORVA_BUILD_DIR", os.path.join(_ROOT, "build"))
SHIPPED_DIR = os.path.join(BUILD_DIR, "python")
TESTING_DIR = os.path.join(BUILD_DIR, "python-testing")
# The module files of the two builds.
MODULE_FILE = "__init__" + sysconfig.get_config_var("EXT_SUFFIX")
SHIPPED_MODULE = os.path.join(SHIPPED_DIR, "corva", MODULE_FILE)
TESTING_MODULE = os.path.join(TESTING_DIR, "corva", MODULE_FILE)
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
