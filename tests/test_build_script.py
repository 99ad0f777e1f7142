"""tools/build.sh runs one build at a time in a build directory, and makes
the wheel's copy of the module before it lets the next one in."""

import fcntl
import os
import subprocess
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_SCRIPT = os.path.join(ROOT, "tools", "build.sh")

# A cmake that records each call (with the time) instead of building; its
# build writes a module.
FAKE_CMAKE = """#!/bin/sh
echo "$(date +%s.%N) $*" >> "{log}"
if [ "$1" = "--build" ]; then
  mkdir -p "$2/python/corva" && echo module > "$2/python/corva/__init__.cpython-311-x86_64-linux-gnu.so"
fi
"""
# An objcopy that records whether the build directory's lock is held while
# it copies.
FAKE_OBJCOPY = """#!/bin/sh
if flock --nonblock "{lock}" true; then echo free; else echo held; fi >> "{log}"
cp "$2" "$3"
"""


def start_build(tmp_path, *arguments, **extra_env):
    tools = tmp_path / "bin"
    tools.mkdir(exist_ok=True)
    fake = tools / "cmake"
    fake.write_text(FAKE_CMAKE.format(log=tmp_path / "cmake.log"))
    fake.chmod(0o755)
    objcopy = tools / "objcopy"
    objcopy.write_text(FAKE_OBJCOPY.format(lock=tmp_path / "build" / ".build.lock",
                                           log=tmp_path / "objcopy.log"))
    objcopy.chmod(0o755)
    env = dict(os.environ, CORVA_BUILD_DIR=str(tmp_path / "build"), CORVA_SKIP_DEPS="1",
               PATH="%s:%s" % (tools, os.environ["PATH"]))
    env.update(extra_env)
    return subprocess.Popen([BUILD_SCRIPT, "--target", "corva", *arguments], env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)


def cmake_calls(tmp_path):
    log = tmp_path / "cmake.log"
    return log.read_text().splitlines() if log.exists() else []


def test_a_second_build_waits_for_the_lock_and_then_runs(tmp_path):
    (tmp_path / "build").mkdir()
    with open(tmp_path / "build" / ".build.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        build = start_build(tmp_path)
        try:
            assert build.stdout.readline() == (
                "tools/build.sh: waiting for another build in %s to end\n" % (tmp_path / "build"))
            time.sleep(0.3)
            assert build.poll() is None
            assert cmake_calls(tmp_path) == []
        except BaseException:
            build.kill()
            raise
        released = time.time()
        fcntl.flock(lock, fcntl.LOCK_UN)
        output = build.communicate(timeout=60)[0]
    assert build.returncode == 0, output
    calls = cmake_calls(tmp_path)
    assert [c.split(" ", 1)[1].split()[0] for c in calls] == ["-S", "--build"]
    assert float(calls[0].split()[0]) >= released


def test_the_stripped_copy_is_made_under_the_lock(tmp_path):
    copy = tmp_path / "wheel" / "__init__.cpython-311-x86_64-linux-gnu.so"
    copy.parent.mkdir()
    build = start_build(tmp_path, "--copy-module-stripped", str(copy))
    output = build.communicate(timeout=60)[0]
    assert build.returncode == 0, output
    assert copy.read_text() == "module\n"
    assert (tmp_path / "objcopy.log").read_text() == "held\n"


def test_no_copy_is_made_of_a_module_built_for_two_interpreters(tmp_path):
    # A module left by a build configured with another interpreter: the
    # script cannot tell which one the wheel wants.
    other = tmp_path / "build" / "python" / "corva" / "__init__.cpython-311d-x86_64-linux-gnu.so"
    other.parent.mkdir(parents=True)
    other.write_text("other\n")
    copy = tmp_path / "wheel" / "corva.so"
    copy.parent.mkdir()
    build = start_build(tmp_path, "--copy-module-stripped", str(copy))
    output = build.communicate(timeout=60)[0]
    assert build.returncode == 1
    assert output.startswith("tools/build.sh: more than one module in %s (built for two "
                             "interpreters?): " % (tmp_path / "build" / "python" / "corva")), output
    assert not copy.exists()


def test_an_option_without_its_value_is_refused(tmp_path):
    build = start_build(tmp_path, "--copy-module-stripped")
    output = build.communicate(timeout=60)[0]
    assert build.returncode == 2
    assert output.startswith("usage: ")
    assert cmake_calls(tmp_path) == []
