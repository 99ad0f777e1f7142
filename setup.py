"""Builds corva's wheel (see pyproject.toml for the metadata).

The module is built by the project's own CMake build, the same target as
./tools/run.sh (`corva`), in build/ or CORVA_BUILD_DIR: incrementally where
that directory is configured already, else configured as tools/build.sh
configures it. No package is installed: a missing one fails the build with
CMake's own message. The wheel gets a copy of the module without its debug
sections (the symbol table stays, so stack dumps still name functions) as
corva/__init__<suffix>, next to the stubs and py.typed, and the pure-Python
package corva.host (host/*.py).
"""

import atexit
import importlib.util
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile


def check_build_packages():
    """Stops at once, with one line, where the interpreter lacks setuptools
    (66 or later) or wheel: Debian 12's python3.11 has both (packages
    python3-setuptools and python3-wheel), an interpreter of one's own
    (pyenv's, a bare venv) may not, and setuptools' own errors would not
    say so ("invalid command 'bdist_wheel'")."""
    missing, debian, found = [], [], ""
    try:
        import setuptools
    except ImportError:
        missing.append("setuptools >= 66")
        debian.append("python3-setuptools")
    else:
        # A setuptools without its metadata says "unknown": let it try.
        version = str(getattr(setuptools, "__version__", "unknown"))
        major = version.split(".")[0]
        if major.isdigit() and int(major) < 66:
            missing.append("setuptools >= 66")
            debian.append("python3-setuptools")
            found = ", setuptools %s" % version
    if importlib.util.find_spec("wheel") is None:
        missing.append("wheel")
        debian.append("python3-wheel")
    if missing:
        plural = "s" if len(missing) > 1 else ""
        sys.exit("corva: building the wheel needs the Python package%s %s (Debian package%s %s), "
                 "which %s (Python %s%s) does not have; build it with Debian's /usr/bin/python3.11"
                 % (plural, " and ".join(missing), plural, ", ".join(debian),
                    sys.executable, sys.version.split()[0], found))


check_build_packages()

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
CMAKE_BUILD_DIR = os.path.abspath(os.environ.get("CORVA_BUILD_DIR") or os.path.join(ROOT, "build"))

# The interpreter the module is compiled for: Debian 12's CPython 3.11 on
# x86_64 Linux. The wheel is tagged for the interpreter that builds it, so
# only such an interpreter may build it.
REQUIRED_SOABI = "cpython-311-x86_64-linux-gnu"


def check_interpreter():
    soabi = sysconfig.get_config_var("SOABI")
    if soabi != REQUIRED_SOABI:
        sys.exit("corva: the module is built for CPython 3.11 on x86_64 Linux (ABI %s), "
                 "but this build runs on %s (Python %s, ABI %s); build the wheel with "
                 "Debian 12's python3.11." % (REQUIRED_SOABI, sys.executable,
                                              sys.version.split()[0], soabi))


def check_tools():
    missing = [tool for tool in ("cmake", "ninja", "objcopy") if shutil.which(tool) is None]
    if missing:
        sys.exit("corva: building the module needs %s on PATH (Debian packages cmake, "
                 "ninja-build, binutils; ./tools/deps.sh installs every package the build "
                 "needs)" % ", ".join(missing))


class CMakeBuild(build_ext):
    """Builds the module with CMake and installs a copy without its debug
    sections, made by tools/build.sh while it still holds the build
    directory's lock."""

    def build_extension(self, ext):
        check_tools()
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        env = dict(os.environ, CORVA_BUILD_DIR=CMAKE_BUILD_DIR, CORVA_SKIP_DEPS="1")
        status = subprocess.run(
            [os.path.join(ROOT, "tools", "build.sh"), "--target", "corva",
             "--copy-module-stripped", target], cwd=ROOT, env=env).returncode
        if status != 0:
            # CMake, the compiler or objcopy said why, above.
            sys.exit("corva: building the module in %s failed (exit status %d)"
                     % (CMAKE_BUILD_DIR, status))


def read_version():
    with open(os.path.join(ROOT, "VERSION"), encoding="utf-8") as f:
        return f.read().strip()


check_interpreter()
# setuptools' scratch space for this run, in the CMake build directory: its
# own, so that no file of another run (a stub since removed, a wheel's build
# running beside this one) reaches this wheel.
os.makedirs(os.path.join(CMAKE_BUILD_DIR, "wheel"), exist_ok=True)
WORK_DIR = tempfile.mkdtemp(prefix="setuptools-", dir=os.path.join(CMAKE_BUILD_DIR, "wheel"))
atexit.register(shutil.rmtree, WORK_DIR, ignore_errors=True)
setup(
    version=read_version(),
    # The package holds the extension module (its __init__), the stubs and
    # the pure-Python corva.host.
    packages=["corva", "corva.instrumentation", "corva.invalidations", "corva.proto",
              "corva.threading", "corva.transport", "corva.host"],
    package_dir={"": os.path.join("bindings", "stubs"), "corva.host": "host"},
    package_data={"": ["*.pyi", "py.typed"]},
    include_package_data=False,
    zip_safe=False,
    # The package's __init__ is the extension module itself: it is still
    # imported as "corva" (PyInit_corva) and registers its submodules.
    ext_modules=[Extension("corva.__init__", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={
        "build": {"build_base": os.path.join(WORK_DIR, "build")},
        "egg_info": {"egg_base": WORK_DIR},
    },
)
