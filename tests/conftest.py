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


class TlsFiles:
    """A test CA made at test time and a certificate it issued for
    127.0.0.1 and localhost, as PEM files (nothing is committed): `ca` (the
    CA's certificate, for SSL_CERT_FILE), `chain` and `key` (for a server),
    and `other_chain`/`other_key`, a certificate for another name."""

    def __init__(self, folder):
        import trustme

        self.authority = trustme.CA()
        self.ca = str(folder / "ca.pem")
        self.authority.cert_pem.write_to_path(self.ca)
        for prefix, names in (("", ("127.0.0.1", "localhost")), ("other_", ("other.invalid",))):
            cert = self.authority.issue_cert(*names)
            chain, key = folder / (prefix + "chain.pem"), folder / (prefix + "key.pem")
            with open(chain, "wb") as f:
                for blob in cert.cert_chain_pems:
                    f.write(blob.bytes())
            cert.private_key_pem.write_to_path(str(key))
            setattr(self, prefix + "chain", str(chain))
            setattr(self, prefix + "key", str(key))


@pytest.fixture(scope="session")
def tls_files(tmp_path_factory):
    return TlsFiles(tmp_path_factory.mktemp("tls"))
