"""tools/run_whole.sh against stand-in test binaries in a build directory of
the test's own.

Each stand-in is a shell script listed in the build's test_binaries.txt, as
CMake lists the GoogleTest binaries; it notes where it ran and with which
CORVA_SOURCE_DIR, prints gtest's closing counts and ends as its case says.
"""

import os
import signal
import subprocess
import time

import pytest

from waiting import sigint_handled, wait_until

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUN_WHOLE = os.path.join(_ROOT, "tools", "run_whole.sh")

ENDINGS = {
    "passes": 'echo "[  PASSED  ] 3 tests."\necho "[  SKIPPED ] 1 test, listed below:"\nexit 0',
    "fails": 'echo "[  FAILED  ] Suite.Test"\nexit 1',
    "crashes": "kill -SEGV $$",
    # A child that outlives a plain kill of the binary must end with it.
    "hangs": "sleep 300 &\necho $! > child.pid\nwait",
    # Reads its standard input to the end.
    "reads": 'cat > /dev/null\necho "[  PASSED  ] 1 test."',
}


def make_build(tmp_path, cases):
    """A build directory whose test_binaries.txt lists one stand-in per case
    (a case not in ENDINGS is listed but not made)."""
    build = tmp_path / "build"
    paths = []
    for i, case in enumerate(cases):
        directory = build / f"dir{i}"
        directory.mkdir(parents=True)
        path = directory / f"{case}_test"
        if case in ENDINGS:
            path.write_text(
                "#!/bin/sh\n"
                'echo "cwd=$(pwd) source=$CORVA_SOURCE_DIR" > ran\n'
                'echo "output of $0"\n' + ENDINGS[case] + "\n"
            )
            path.chmod(0o755)
        paths.append(str(path))
    (build / "test_binaries.txt").write_text("".join(p + "\n" for p in paths))
    return build


def run(build, *names, timeout="600"):
    env = dict(os.environ, CORVA_BUILD_DIR=str(build), CORVA_WHOLE_RUN_TIMEOUT=timeout)
    return subprocess.run(
        [RUN_WHOLE, *names], env=env, capture_output=True, text=True, timeout=60
    )


def test_every_binary_runs_once_in_its_directory_and_a_clean_run_passes(tmp_path):
    build = make_build(tmp_path, ["passes", "passes"])
    result = run(build)
    assert result.returncode == 0, result.stdout + result.stderr
    for i in range(2):
        directory = build / f"dir{i}"
        assert (directory / "ran").read_text() == f"cwd={directory} source={_ROOT}\n"
        assert "output of" in (build / "whole_runs" / "passes_test.log").read_text()
    assert result.stdout.count("whole run: passes_test: 3 passed, 1 skipped,") == 2
    assert "whole run: 2 binaries passed in" in result.stdout
    # A passing binary's output stays in its log.
    assert "output of" not in result.stdout


@pytest.mark.parametrize(
    "case,why",
    [
        ("fails", "exit status 1"),
        ("crashes", "killed by signal 11"),
        ("missing", "is not built"),
    ],
)
def test_a_failing_binary_fails_the_run_with_its_output_and_the_rest_still_run(
    tmp_path, case, why
):
    build = make_build(tmp_path, [case, "passes"])
    result = run(build)
    assert result.returncode == 1
    assert f"whole run: {case}_test: FAILED (" in result.stdout
    assert why in result.stdout
    if case != "missing":
        assert f"output of {build}/dir0/{case}_test" in result.stdout
    assert (build / "dir1" / "ran").exists()
    assert f"whole run: failed: {case}_test (2 binaries" in result.stdout


def gone(pid):
    """Whether process `pid` has ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return ") Z " in stat.read()
    except FileNotFoundError:
        return True


def wait_until_gone(pid):
    # The child got its signal with the binary; on a busy machine it may
    # take a while to run and end.
    if not wait_until(lambda: gone(pid)):
        pytest.fail(f"the binary's child {pid} outlived it")


def test_a_binary_still_running_at_the_bound_is_ended_with_its_children(tmp_path):
    build = make_build(tmp_path, ["hangs"])
    started = time.monotonic()
    result = run(build, timeout="1")
    assert time.monotonic() - started < 30
    assert result.returncode == 1
    assert "whole run: hangs_test: FAILED (still running after 1 s)" in result.stdout
    wait_until_gone(int((build / "dir0" / "child.pid").read_text()))


@pytest.mark.parametrize("sig,status", [(signal.SIGTERM, 143), (signal.SIGINT, 130)])
def test_a_signal_that_ends_the_run_ends_the_running_binary(tmp_path, sig, status):
    build = make_build(tmp_path, ["hangs", "passes"])
    env = dict(os.environ, CORVA_BUILD_DIR=str(build))
    with sigint_handled():
        process = subprocess.Popen([RUN_WHOLE], env=env, stdout=subprocess.PIPE, text=True)
    child_pid = build / "dir0" / "child.pid"
    assert wait_until(lambda: child_pid.exists() and child_pid.read_text())
    process.send_signal(sig)
    output, _ = process.communicate(timeout=30)
    assert process.returncode == status
    wait_until_gone(int(child_pid.read_text()))
    assert not (build / "dir1" / "ran").exists()


def test_a_binary_that_reads_its_input_leaves_the_list_alone(tmp_path):
    build = make_build(tmp_path, ["reads", "passes"])
    result = run(build)
    assert result.returncode == 0, result.stdout + result.stderr
    assert (build / "dir1" / "ran").exists()
    assert "whole run: 2 binaries passed" in result.stdout


def test_names_pick_binaries(tmp_path):
    build = make_build(tmp_path, ["passes", "fails"])
    result = run(build, "passes_test")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "fails_test" not in result.stdout
    assert not (build / "dir1" / "ran").exists()


@pytest.mark.parametrize(
    "names,timeout,message",
    [
        (["nosuch_test"], "600", "no test binary named 'nosuch_test'"),
        # A name is text, not a pattern.
        ([".*"], "600", "no test binary named '.*'"),
        (["_test"], "600", "no test binary named '_test'"),
        ([], "ten", "CORVA_WHOLE_RUN_TIMEOUT must be a number of seconds, not 'ten'"),
        ([], "-5", "CORVA_WHOLE_RUN_TIMEOUT must be a number of seconds, not '-5'"),
    ],
)
def test_bad_arguments_are_refused_before_anything_runs(tmp_path, names, timeout, message):
    build = make_build(tmp_path, ["passes"])
    result = run(build, *names, timeout=timeout)
    assert result.returncode == 2
    assert message in result.stderr
    assert not (build / "dir0" / "ran").exists()


def test_a_build_without_the_list_is_refused(tmp_path):
    result = run(tmp_path)
    assert result.returncode == 2
    assert "test_binaries.txt not found" in result.stderr
