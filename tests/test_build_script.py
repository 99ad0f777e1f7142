"""tools/build.sh runs one build at a time in a build directory."""

import fcntl
import os
import subprocess
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_SCRIPT = os.path.join(ROOT, "tools", "build.sh")

# A cmake that records each call (with the time) instead of building.
FAKE_CMAKE = """#!/bin/sh
echo "$(date +%s.%N) $*" >> "{log}"
"""


def start_build(tmp_path, **extra_env):
    tools = tmp_path / "bin"
    tools.mkdir(exist_ok=True)
    fake = tools / "cmake"
    fake.write_text(FAKE_CMAKE.format(log=tmp_path / "cmake.log"))
    fake.chmod(0o755)
    env = dict(os.environ, CORVA_BUILD_DIR=str(tmp_path / "build"), CORVA_SKIP_DEPS="1",
               PATH="%s:%s" % (tools, os.environ["PATH"]))
    env.pop("CORVA_BUILD_LOCKED", None)
    env.update(extra_env)
    return subprocess.Popen([BUILD_SCRIPT, "--target", "corva"], env=env, text=True,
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


def test_a_caller_that_holds_the_lock_is_not_made_to_wait(tmp_path):
    (tmp_path / "build").mkdir()
    with open(tmp_path / "build" / ".build.lock", "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        build = start_build(tmp_path, CORVA_BUILD_LOCKED="1")
        output = build.communicate(timeout=60)[0]
    assert build.returncode == 0, output
    assert "waiting" not in output
    assert len(cmake_calls(tmp_path)) == 2
