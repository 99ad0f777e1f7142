"""The wheel's build (setup.py) when it cannot build the module.

tools/check_installed_wheel.sh builds and checks a good wheel; these tests
show that a build that cannot succeed says why and leaves no wheel.
"""

import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEBIAN_PYTHON = "/usr/bin/python3.11"
DIST_PACKAGES = "/usr/lib/python3/dist-packages"

# Runs setup.py as pip's backend would, with sysconfig reporting `soabi`.
RUN_WITH_SOABI = """
import runpy, sys, sysconfig
real = sysconfig.get_config_var
sysconfig.get_config_var = lambda name: {soabi!r} if name == "SOABI" else real(name)
sys.argv = ["setup.py", "bdist_wheel"]
runpy.run_path("setup.py", run_name="__main__")
"""


def test_another_interpreter_is_refused_at_once(tmp_path):
    env = dict(os.environ, CORVA_BUILD_DIR=str(tmp_path / "build"))
    for soabi in ("cpython-312-x86_64-linux-gnu", "cpython-311d-x86_64-linux-gnu",
                  "pypy39-pp73-x86_64-linux-gnu", None):
        result = subprocess.run([sys.executable, "-c", RUN_WITH_SOABI.format(soabi=soabi)],
                                cwd=ROOT, env=env, capture_output=True, text=True, timeout=120)
        assert result.returncode == 1, result.stderr
        assert result.stderr.startswith(
            "corva: the module is built for CPython 3.11 on x86_64 Linux "
            "(ABI cpython-311-x86_64-linux-gnu), but this build runs on "), result.stderr
        assert "ABI %s); build the wheel with Debian 12's python3.11." % soabi in result.stderr
        # Nothing was configured, built or written.
        assert not (tmp_path / "build").exists()


def test_a_failed_module_build_fails_the_wheel_with_cmakes_message(tmp_path):
    # A cmake that fails as CMake does when a package is missing; the empty
    # build directory makes the build configure first.
    tools = tmp_path / "bin"
    tools.mkdir()
    fake = tools / "cmake"
    fake.write_text("#!/bin/sh\n"
                    "echo 'CMake Error at cmake/CorvaDependencies.cmake:17 (find_package):' >&2\n"
                    "echo '  Could not find a package configuration file provided by \"jsoncpp\"' >&2\n"
                    "exit 1\n")
    fake.chmod(0o755)
    dist = tmp_path / "dist"
    env = dict(os.environ, CORVA_BUILD_DIR=str(tmp_path / "build"),
               PATH="%s:%s" % (tools, os.environ["PATH"]))
    result = subprocess.run(
        [sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps",
         "-w", str(dist), ROOT], env=env, capture_output=True, text=True, timeout=600)
    output = result.stdout + result.stderr
    assert result.returncode != 0, output
    assert 'Could not find a package configuration file provided by "jsoncpp"' in output
    assert "corva: building the module in %s failed (exit status 1)" % (tmp_path / "build") in output
    assert "Traceback" not in output
    assert not dist.exists() or not list(dist.iterdir())


@pytest.fixture(scope="module")
def bare_venv(tmp_path_factory):
    """A venv of Debian's python3.11 that sees none of the system's packages:
    no setuptools and no wheel but those put on its PYTHONPATH."""
    venv = tmp_path_factory.mktemp("bare") / "venv"
    subprocess.run([DEBIAN_PYTHON, "-m", "venv", "--without-pip", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    version = subprocess.run([python, "-c", "import platform; print(platform.python_version())"],
                             capture_output=True, text=True, check=True).stdout.strip()
    return python, version


OLD_SETUPTOOLS = {"setuptools/__init__.py": '__version__ = "65.5.0"\n'}


@pytest.mark.parametrize("linked, written, needed, found", [
    # Debian's setuptools without wheel: `bdist_wheel` would be an invalid command.
    (["setuptools", "pkg_resources", "_distutils_hack"], {},
     "package wheel (Debian package python3-wheel)", ""),
    # Neither: setup.py could not even import setuptools.
    ([], {}, "packages setuptools >= 66 and wheel (Debian packages python3-setuptools, "
             "python3-wheel)", ""),
    # A setuptools older than 66 (pyenv's 3.11 has 65.5) beside Debian's wheel.
    (["wheel"], OLD_SETUPTOOLS, "package setuptools >= 66 (Debian package python3-setuptools)",
     ", setuptools 65.5.0"),
])
def test_a_missing_build_package_is_named_in_one_line(tmp_path, bare_venv, linked, written,
                                                     needed, found):
    python, version = bare_venv
    packages = tmp_path / "packages"
    packages.mkdir()
    for name in linked:
        (packages / name).symlink_to(os.path.join(DIST_PACKAGES, name))
    for name, text in written.items():
        (packages / name).parent.mkdir(parents=True, exist_ok=True)
        (packages / name).write_text(text)
    env = dict(os.environ, PYTHONPATH=str(packages), CORVA_BUILD_DIR=str(tmp_path / "build"))
    result = subprocess.run([python, "setup.py", "bdist_wheel"], cwd=ROOT, env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr == (
        "corva: building the wheel needs the Python %s, which %s (Python %s%s) does not have; "
        "build it with Debian's /usr/bin/python3.11\n" % (needed, python, version, found))
    # Nothing was configured, built or written.
    assert not (tmp_path / "build").exists()
