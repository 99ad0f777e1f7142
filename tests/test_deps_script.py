"""tools/deps.sh against stand-ins for apt-get, dpkg-query and sudo.

The stand-ins come first on PATH. dpkg-query reports every package
installed but those in FAKE_MISSING; apt-get logs each call and answers
from a script of outcomes (FAKE_APT_SCRIPT, one per call, the last one
repeated): "ok", "lock:<lock file>:<holder>" (apt's message for a lock
that another process holds; an empty holder gives the form apt prints when
it cannot tell the holder) or "fail" (an unknown package). date and sleep
read and move a clock of the test's own, so every wait is counted exactly
and takes no time.
"""

import os
import signal
import stat
import subprocess

import pytest

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEPS = os.path.join(_ROOT, "tools", "deps.sh")

FAKE_DPKG_QUERY = r"""#!/bin/sh
# dpkg-query -W -f='${Status}' PACKAGE
for p; do pkg=$p; done
for m in $FAKE_MISSING; do
  [ "$m" = "$pkg" ] && { echo "dpkg-query: no packages found matching $pkg" >&2; exit 1; }
done
printf 'install ok installed'
"""

FAKE_APT_GET = r"""#!/bin/sh
echo "$*" >> "$FAKE_DIR/calls"
echo "LC_ALL=${LC_ALL:-} DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-}" >> "$FAKE_DIR/env"
n=$(wc -l < "$FAKE_DIR/calls")
outcome=$(printf '%s\n' "$FAKE_APT_SCRIPT" | tr ' ' '\n' | sed -n "${n}p")
[ -n "$outcome" ] || outcome=$(printf '%s\n' "$FAKE_APT_SCRIPT" | tr ' ' '\n' | tail -n 1)
case $outcome in
  ok) echo "apt-get $1 done"; exit 0 ;;
  fail) echo "E: Unable to locate package $(echo $FAKE_MISSING)" >&2; exit 100 ;;
  lock:*)
    file=$(printf '%s\n' "$outcome" | cut -d: -f2)
    holder=$(printf '%s\n' "$outcome" | cut -d: -f3- | tr '_' ' ')
    if [ -n "$holder" ]; then
      printf 'E: Could not get lock %s. It is held by %s\n' "$file" "$holder" >&2
    else
      echo "E: Could not get lock $file - open (11: Resource temporarily unavailable)" >&2
    fi
    echo "E: Unable to acquire the dpkg frontend lock ($file), is another process using it?" >&2
    exit 100 ;;
esac
"""

FAKE_DATE = r"""#!/bin/sh
[ "$1" = "+%s" ] || exit 2
cat "$FAKE_DIR/clock"
"""

FAKE_SLEEP = r"""#!/bin/sh
echo $(($(cat "$FAKE_DIR/clock") + $1 * ${FAKE_SLEEP_SCALE:-1})) > "$FAKE_DIR/clock"
"""

FAKE_SUDO = r"""#!/bin/sh
echo sudo >> "$FAKE_DIR/sudo"
exec "$@"
"""


@pytest.fixture
def fake(tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, text in (("dpkg-query", FAKE_DPKG_QUERY), ("apt-get", FAKE_APT_GET),
                       ("sudo", FAKE_SUDO), ("date", FAKE_DATE), ("sleep", FAKE_SLEEP)):
        path = bin_dir / name
        path.write_text(text)
        path.chmod(path.stat().st_mode | stat.S_IXUSR)

    clock = tmp_path / "clock"
    clock.write_text("1000\n")

    temp_dir = tmp_path / "tmp"
    temp_dir.mkdir()

    def environment(missing, script, lock_wait, sleep_scale):
        env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}", FAKE_DIR=str(tmp_path),
                   FAKE_MISSING=missing, FAKE_APT_SCRIPT=script, LC_ALL="de_DE.UTF-8",
                   FAKE_SLEEP_SCALE=str(sleep_scale), TMPDIR=str(temp_dir))
        env.pop("CORVA_APT_LOCK_WAIT", None)
        if lock_wait is not None:
            env["CORVA_APT_LOCK_WAIT"] = str(lock_wait)
        return env

    def run(missing, script, lock_wait=None, sleep_scale=1):
        env = environment(missing, script, lock_wait, sleep_scale)
        result = subprocess.run(["sh", DEPS], env=env, capture_output=True, text=True,
                                timeout=60)
        result.seconds = int(clock.read_text()) - 1000
        calls = tmp_path / "calls"
        result.calls = calls.read_text().splitlines() if calls.exists() else []
        env_file = tmp_path / "env"
        result.apt_env = env_file.read_text().splitlines() if env_file.exists() else []
        assert list(temp_dir.iterdir()) == []  # the script's own file is gone
        return result

    run.environment = environment
    run.temp_dir = temp_dir
    return run


UPDATE = "update -qq"
INSTALL = "install -y -qq --no-install-recommends ninja-build"
LISTS = "/var/lib/apt/lists/lock"
FRONTEND = "/var/lib/dpkg/lock-frontend"


def waiting_lines(result):
    return [line for line in result.stdout.splitlines() if "waiting for" in line]


def test_nothing_missing_calls_no_apt(fake):
    result = fake("", "fail")
    assert (result.returncode, result.stdout, result.stderr, result.calls) == (0, "", "", [])


def test_installs_what_is_missing_in_the_c_locale(fake):
    result = fake("ninja-build", "ok")
    assert result.returncode == 0, result.stderr
    assert result.calls == [UPDATE, INSTALL]
    assert "Installing: ninja-build" in result.stdout
    assert waiting_lines(result) == []
    # apt's messages are read in the C locale, and the frontend setting
    # reaches apt-get through sudo too.
    assert set(result.apt_env) == {"LC_ALL=C DEBIAN_FRONTEND=noninteractive"}


@pytest.mark.parametrize(
    "script, calls, told",
    [
        # The lists' lock, held for two tries of the update.
        (f"lock:{LISTS}:process_4242_(apt-get) lock:{LISTS}:process_4242_(apt-get) ok ok",
         [UPDATE] * 3 + [INSTALL],
         [f"{LISTS}, held by process 4242 (apt-get)"]),
        # dpkg's lock, held at the install; the holder is said once.
        (f"ok lock:{FRONTEND}:process_77_(unattended-upgr) lock:{FRONTEND}:process_77_(unattended-upgr) ok",
         [UPDATE] + [INSTALL] * 3,
         [f"{FRONTEND}, held by process 77 (unattended-upgr)"]),
        # Another holder after the first: each is named once.
        (f"lock:{LISTS}:process_1_(apt-get) lock:{LISTS}:process_1_(apt-get) "
         f"lock:{FRONTEND}:process_1_(apt-get) ok lock:{FRONTEND}:process_2_(dpkg) ok",
         [UPDATE] * 4 + [INSTALL] * 2,
         [f"{LISTS}, held by process 1 (apt-get)", f"{FRONTEND}, held by process 2 (dpkg)"]),
        # A holder apt cannot name.
        (f"lock:{FRONTEND}: ok",
         [UPDATE] * 2 + [INSTALL],
         [f"{FRONTEND} - open (11: Resource temporarily unavailable)"]),
        # A process name with a backslash is shown as it is.
        (f"lock:{FRONTEND}:process_5_(a\\cb\\n) ok",
         [UPDATE] * 2 + [INSTALL],
         [f"{FRONTEND}, held by process 5 (a\\cb\\n)"]),
    ],
    ids=["lists-lock", "dpkg-lock-at-install", "two-holders", "holder-unknown", "backslash"],
)
def test_waits_while_another_process_holds_a_lock(fake, script, calls, told):
    result = fake("ninja-build", script)
    assert result.returncode == 0, result.stderr
    assert result.calls == calls
    assert result.seconds == len(calls) - 2  # a second after each try that found a lock
    lines = waiting_lines(result)
    assert len(lines) == len(told), result.stdout
    for line, what in zip(lines, told):
        assert what in line and "(giving up after 600 s)" in line, line
    # apt's lock messages stand for the wait line; none is shown.
    assert "Could not get lock" not in result.stderr


def test_gives_up_after_the_bound_with_apts_message(fake):
    result = fake("ninja-build", f"lock:{LISTS}:process_4242_(apt-get)", lock_wait=3)
    assert result.returncode == 100
    assert len(waiting_lines(result)) == 1
    assert f"E: Could not get lock {LISTS}. It is held by process 4242 (apt-get)" in result.stderr
    assert "gave up after waiting 3 s" in result.stderr
    # Tries at 0, 1, 2 and 3 s.
    assert (result.seconds, result.calls) == (3, [UPDATE] * 4)


def test_the_default_bound_is_ten_minutes(fake):
    # Each second of sleep moves the clock 100 s here.
    result = fake("ninja-build", f"lock:{FRONTEND}:process_1_(apt-get)", sleep_scale=100)
    assert result.returncode == 100
    assert "gave up after waiting 600 s" in result.stderr
    assert (result.seconds, len(result.calls)) == (600, 7)


def test_waits_of_both_steps_count_toward_one_bound(fake):
    # 2 s at the update, then a lock held for good at the install: the
    # install gives up after 1 s more.
    locked = f"lock:{FRONTEND}:process_9_(apt-get)"
    result = fake("ninja-build", f"{locked} {locked} ok {locked}", lock_wait=3)
    assert result.returncode == 100
    assert "gave up after waiting 3 s" in result.stderr
    assert (result.seconds, result.calls) == (3, [UPDATE] * 3 + [INSTALL] * 2)
    # A new wait is said anew.
    assert len(waiting_lines(result)) == 2


@pytest.mark.parametrize("script", ["fail", "ok fail"], ids=["update", "install"])
def test_other_failures_end_at_once_with_apts_message(fake, script):
    result = fake("ninja-build", script)
    assert result.returncode == 100
    assert "E: Unable to locate package ninja-build" in result.stderr
    assert waiting_lines(result) == []
    assert len(result.calls) == len(script.split())
    assert result.seconds == 0


@pytest.mark.parametrize("lock_wait", ["ten", "-5", "1e3", "9999999999", "99999999999999999999"])
def test_a_bound_that_is_no_number_is_refused_before_apt(fake, lock_wait):
    result = fake("ninja-build", "ok", lock_wait=lock_wait)
    assert result.returncode == 2
    assert "CORVA_APT_LOCK_WAIT must be a number of seconds" in result.stderr
    assert result.calls == []


@pytest.mark.skipif(os.geteuid() == 0, reason="runs as root: no sudo")
def test_a_user_installs_through_sudo(fake, tmp_path):
    result = fake("ninja-build", "ok")
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "sudo").read_text().splitlines() == ["sudo", "sudo"]


@pytest.mark.parametrize("sig, status", [(signal.SIGTERM, 143), (signal.SIGINT, 130)])
def test_a_wait_cut_short_by_a_signal_leaves_no_file(fake, sig, status):
    env = fake.environment("ninja-build", f"lock:{LISTS}:process_1_(apt-get)", 10**8, 1)
    proc = subprocess.Popen(["sh", DEPS], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        while "waiting for" not in proc.stdout.readline():
            assert proc.poll() is None
        proc.send_signal(sig)
        proc.wait(timeout=30)
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == status
    assert list(fake.temp_dir.iterdir()) == []
