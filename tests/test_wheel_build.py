"""The wheel's build (setup.py) when it cannot build the module.

tools/check_installed_wheel.sh builds and checks a good wheel; these tests
show that a build that cannot succeed says why and leaves no wheel.
"""

import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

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
