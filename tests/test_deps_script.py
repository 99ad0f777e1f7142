"""tools/deps.sh against stand-ins for apt-get, dpkg-query and sudo.

The stand-ins come first on PATH. dpkg-query reports every package
installed but those in FAKE_MISSING; apt-get logs each call and answers
from a script of outcomes (FAKE_APT_SCRIPT, one per call, the last one
repeated): "ok", "lock:<lock file>:<holder>" (apt's message for a lock
that another process holds; an empty holder gives the form apt prints when
it cannot tell the holder) or "fail" (an unknown package). date and sleep
read and move a clock of the test's own, so every wait is counted exactly
and takes no time.

npm and node are stand-ins too, and the system's own are out of sight (the
PATH's other commands are reached through links in a directory of the
test's own). npm is there from the start, or only once apt-get has
installed Debian's npm package; its "ci" logs the call, checks that it runs
beside the pinned package.json and lock file, and acts as FAKE_NPM says:
"ok" (writes a pyright whose index.js the stand-in node runs as a shell
script), "fail" (npm's error for a package the registry does not serve),
"hang" (stops midway, until a signal ends it) or "meet" (waits until a
second npm ci runs beside it, then goes on as "ok").
"""

import hashlib
import json
import os
import shutil
import signal
import stat
import subprocess

import pytest

from waiting import sigint_handled

_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEPS = os.path.join(_ROOT, "tools", "deps.sh")
PYRIGHT = os.path.join(_ROOT, "tools", "pyright.sh")
PIN_DIR = os.path.join(_ROOT, "tools", "pyright")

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
  ok)
    # Debian's npm package brings the npm command (and node).
    case " $* " in *" npm "*) cp "$FAKE_DIR/debian-npm/"* "$FAKE_DIR/bin/" ;; esac
    echo "apt-get $1 done"; exit 0 ;;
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

FAKE_NPM = r"""#!/bin/sh
echo "$* in $PWD" >> "$FAKE_DIR/npm-calls"
[ "$1" = ci ] || exit 2
for f in package.json package-lock.json; do
  cmp -s "$f" "$FAKE_PIN_DIR/$f" || { echo "npm ERR! $f is not the pinned one" >&2; exit 1; }
done
mkdir -p node_modules/pyright
echo "// the first bytes of pyright" > node_modules/pyright/index.js
case ${FAKE_NPM:-ok} in
  fail)
    echo "npm ERR! code E404" >&2
    echo "npm ERR! 404 Not Found - GET pyright-1.1.414.tgz" >&2
    exit 1 ;;
  hang)
    echo "npm: fetching pyright"
    exec "$FAKE_REAL_SLEEP" 1000 ;;
  meet)
    : > "$FAKE_DIR/npm-running.$$"
    n=0
    until [ "$(ls "$FAKE_DIR" | grep -c '^npm-running\.')" -ge 2 ]; do
      n=$((n + 1))
      [ "$n" -lt 1200 ] || { echo "npm ERR! no second npm ci came" >&2; exit 1; }
      "$FAKE_REAL_SLEEP" 0.05
    done ;;
esac
cat > node_modules/pyright/index.js <<'END'
echo "pyright 1.1.414"
for a; do echo "argument: $a"; done
exit ${FAKE_PYRIGHT_STATUS:-0}
END
echo "added 1 package in 1s"
"""

FAKE_NODE = r"""#!/bin/sh
echo "$*" >> "$FAKE_DIR/node-calls"
script=$1
shift
exec sh "$script" "$@"
"""

# Commands of the system that the tests hide, so that the stand-ins are
# the only node and npm.
HIDDEN = {"node", "nodejs", "npm", "npx", "corepack"}


@pytest.fixture(scope="module")
def system_bin(tmp_path_factory):
    """A directory of links to the PATH's commands but node and npm."""
    directory = tmp_path_factory.mktemp("system-bin")
    for entry in os.environ["PATH"].split(os.pathsep):
        if not os.path.isdir(entry):
            continue
        for name in sorted(os.listdir(entry)):
            path = os.path.join(entry, name)
            link = directory / name
            if (name in HIDDEN or os.path.lexists(link) or os.path.isdir(path)
                    or not os.access(path, os.X_OK)):
                continue
            link.symlink_to(path)
    return directory


def _write_script(path, text):
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


def _lines(path):
    return path.read_text().splitlines() if path.exists() else []


@pytest.fixture
def fake(tmp_path, system_bin):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name, text in (("dpkg-query", FAKE_DPKG_QUERY), ("apt-get", FAKE_APT_GET),
                       ("sudo", FAKE_SUDO), ("date", FAKE_DATE), ("sleep", FAKE_SLEEP)):
        _write_script(bin_dir / name, text)
    # What Debian's nodejs and npm packages install.
    debian_npm = tmp_path / "debian-npm"
    debian_npm.mkdir()
    _write_script(debian_npm / "npm", FAKE_NPM)
    _write_script(debian_npm / "node", FAKE_NODE)

    clock = tmp_path / "clock"
    clock.write_text("1000\n")

    temp_dir = tmp_path / "tmp"
    temp_dir.mkdir()
    cache = tmp_path / "cache"

    def environment(missing, script, lock_wait, sleep_scale, npm="present", pin_dir=PIN_DIR):
        if npm == "present":
            for name in ("npm", "node"):
                shutil.copy(debian_npm / name, bin_dir / name)
        env = dict(os.environ, PATH=f"{bin_dir}:{system_bin}", FAKE_DIR=str(tmp_path),
                   FAKE_MISSING=missing, FAKE_APT_SCRIPT=script, LC_ALL="de_DE.UTF-8",
                   FAKE_SLEEP_SCALE=str(sleep_scale), TMPDIR=str(temp_dir),
                   FAKE_NPM="ok", FAKE_PIN_DIR=pin_dir,
                   FAKE_REAL_SLEEP=shutil.which("sleep", path=str(system_bin)),
                   CORVA_TOOLS_CACHE=str(cache), HOME=str(tmp_path / "home"))
        env.pop("CORVA_APT_LOCK_WAIT", None)
        env.pop("XDG_CACHE_HOME", None)
        if lock_wait is not None:
            env["CORVA_APT_LOCK_WAIT"] = str(lock_wait)
        return env

    def finish(result):
        result.seconds = int(clock.read_text()) - 1000
        result.calls = _lines(tmp_path / "calls")
        result.apt_env = _lines(tmp_path / "env")
        result.npm_calls = _lines(tmp_path / "npm-calls")
        result.node_calls = _lines(tmp_path / "node-calls")
        assert list(temp_dir.iterdir()) == []  # the script's own file is gone
        return result

    def run(missing, script, lock_wait=None, sleep_scale=1, args=(), command=DEPS,
            npm="present", env=None):
        full_env = environment(missing, script, lock_wait, sleep_scale, npm)
        full_env.update(env or {})
        result = subprocess.run(["sh", command, *args], env=full_env, capture_output=True,
                                text=True, timeout=60)
        return finish(result)

    run.environment = environment
    run.finish = finish
    run.temp_dir = temp_dir
    run.cache = cache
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
    with sigint_handled():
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


# The test command's own tools: pyright, by npm ci into the tools cache.

def _lock_hash(pin_dir=PIN_DIR):
    with open(os.path.join(pin_dir, "package-lock.json"), "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()[:12]


PYRIGHT_ENTRY = f"pyright-{_lock_hash()}"
NODE_TOOLS = "install -y -qq --no-install-recommends nodejs npm"


def _assert_installed(cache, entry=PYRIGHT_ENTRY):
    """pyright is in place, complete, and the cache holds nothing else."""
    assert sorted(os.listdir(cache)) == [entry]
    assert (cache / entry / ".complete").exists()
    index = cache / entry / "node_modules" / "pyright" / "index.js"
    assert "pyright 1.1.414" in index.read_text()


@pytest.mark.parametrize(
    "args, npm, missing, calls, npm_ci",
    [
        # The packages alone: npm is neither installed nor called.
        ((), "present", "", [], False),
        ((), "absent", "", [], False),
        ((), "absent", "ninja-build", [UPDATE, INSTALL], False),
        # The test command's tools: nodejs and npm from Debian only where
        # the npm command is missing, in the packages' one install.
        (("--test",), "present", "", [], True),
        (("--test",), "absent", "", [UPDATE, NODE_TOOLS], True),
        (("--test",), "absent", "ninja-build", [UPDATE, f"{INSTALL} nodejs npm"], True),
        (("--test",), "present", "ninja-build", [UPDATE, INSTALL], True),
    ],
    ids=["plain", "plain-no-npm", "plain-no-npm-missing-package", "test", "test-no-npm",
         "test-no-npm-missing-package", "test-missing-package"],
)
def test_npm_is_installed_and_called_only_for_the_test_tools(fake, args, npm, missing, calls,
                                                             npm_ci):
    result = fake(missing, "ok", args=args, npm=npm)
    assert result.returncode == 0, result.stderr
    assert result.calls == calls
    if npm_ci:
        # Once, in a directory of its own beside the one it ends in.
        assert len(result.npm_calls) == 1
        command, cwd = result.npm_calls[0].split(" in ")
        assert command.split()[0] == "ci" and "-g" not in command.split()
        assert os.path.dirname(cwd) == str(fake.cache)
        assert os.path.basename(cwd) != PYRIGHT_ENTRY
        _assert_installed(fake.cache)
    else:
        assert result.npm_calls == []
        assert not fake.cache.exists()


def test_a_second_run_finds_pyright_and_does_nothing(fake):
    first = fake("", "ok", args=("--test",))
    assert first.returncode == 0, first.stderr
    second = fake("", "fail", args=("--test",))
    assert (second.returncode, second.stdout, second.stderr) == (0, "", "")
    assert (second.calls, len(second.npm_calls)) == ([], 1)
    _assert_installed(fake.cache)


@pytest.mark.parametrize(
    "env, place",
    [
        ({}, "home/.cache/corva"),
        ({"XDG_CACHE_HOME": "{tmp}/xdg"}, "xdg/corva"),
        ({"XDG_CACHE_HOME": ""}, "home/.cache/corva"),
        ({"XDG_CACHE_HOME": "{tmp}/xdg", "CORVA_TOOLS_CACHE": "{tmp}/tools"}, "tools"),
    ],
    ids=["home", "xdg", "xdg-empty", "corva-tools-cache"],
)
def test_the_cache_directory(fake, tmp_path, env, place):
    env = {name: value.format(tmp=tmp_path) for name, value in env.items()}
    env.setdefault("CORVA_TOOLS_CACHE", "")
    result = fake("", "ok", args=("--pyright-dir",), env=env)
    assert result.returncode == 0, result.stderr
    # The directory alone on stdout; npm's words on stderr.
    assert result.stdout == f"{tmp_path / place / PYRIGHT_ENTRY}\n"
    assert "added 1 package" in result.stderr
    _assert_installed(tmp_path / place)


def test_another_lock_file_is_installed_beside_the_first(fake, tmp_path):
    # A copy of the tools whose pin differs: its pyright goes to a
    # directory of its own, and the first one stays.
    assert fake("", "ok", args=("--test",)).returncode == 0
    copy = tmp_path / "copy"
    shutil.copytree(os.path.join(_ROOT, "tools", "pyright"), copy / "tools" / "pyright")
    shutil.copy(DEPS, copy / "tools" / "deps.sh")
    lock = copy / "tools" / "pyright" / "package-lock.json"
    lock.write_text(lock.read_text().replace("1.1.414", "1.1.999"))
    pin_dir = str(copy / "tools" / "pyright")
    result = fake("", "ok", args=("--test",), command=str(copy / "tools" / "deps.sh"),
                  env={"FAKE_PIN_DIR": pin_dir})
    assert result.returncode == 0, result.stderr
    assert len(result.npm_calls) == 2
    assert sorted(os.listdir(fake.cache)) == sorted([PYRIGHT_ENTRY,
                                                     f"pyright-{_lock_hash(pin_dir)}"])


@pytest.mark.parametrize("command, args", [(DEPS, ("--test",)), (PYRIGHT, ("--version",))],
                         ids=["deps", "pyright"])
def test_a_failure_of_npm_ends_with_its_message_and_leaves_nothing(fake, command, args):
    result = fake("", "ok", args=args, command=command, env={"FAKE_NPM": "fail"})
    assert result.returncode == 1
    assert "npm ERR! 404 Not Found - GET pyright-1.1.414.tgz" in result.stderr
    assert "npm could not install pyright" in result.stderr
    assert (result.stdout if command == PYRIGHT else "") == ""
    assert result.node_calls == []
    assert os.listdir(fake.cache) == []
    # The next run installs it.
    again = fake("", "ok", args=args, command=command)
    assert again.returncode == 0, again.stderr
    assert len(again.npm_calls) == 2
    _assert_installed(fake.cache)


@pytest.mark.parametrize("sig, status", [(signal.SIGTERM, 143), (signal.SIGINT, 130),
                                         (signal.SIGKILL, -signal.SIGKILL)])
def test_an_install_cut_short_is_redone(fake, sig, status):
    # The signal goes to the process group, as a terminal's ^C does: npm
    # gets it too. A kill leaves its directory behind, never one taken for
    # pyright; the others leave nothing.
    env = fake.environment("", "ok", None, 1)
    env["FAKE_NPM"] = "hang"
    with sigint_handled():
        proc = subprocess.Popen(["sh", DEPS, "--test"], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        while "npm: fetching pyright" not in proc.stdout.readline():
            assert proc.poll() is None
        os.killpg(proc.pid, sig)
        proc.wait(timeout=30)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        proc.stdout.close()
        proc.stderr.close()
    assert proc.returncode == status
    assert not (fake.cache / PYRIGHT_ENTRY).exists()
    if sig != signal.SIGKILL:
        assert os.listdir(fake.cache) == []

    result = fake("", "ok", args=("--test",))
    assert result.returncode == 0, result.stderr
    assert len(result.npm_calls) == 2
    assert (fake.cache / PYRIGHT_ENTRY / ".complete").exists()


@pytest.mark.parametrize("leftover", ["empty", "unmarked"])
def test_a_directory_in_place_without_the_mark_is_replaced(fake, leftover):
    # Not one of this script's (its own are marked before they are put in
    # place): a copy cut short, say.
    entry = fake.cache / PYRIGHT_ENTRY
    entry.mkdir(parents=True)
    if leftover == "unmarked":
        (entry / "node_modules" / "pyright").mkdir(parents=True)
        (entry / "node_modules" / "pyright" / "index.js").write_text("// cut short")
    result = fake("", "ok", args=("--test",))
    assert result.returncode == 0, result.stderr
    assert len(result.npm_calls) == 1
    _assert_installed(fake.cache)


def test_two_installs_side_by_side_both_succeed(fake):
    # Each npm ci waits until the other runs: both find pyright absent.
    env = fake.environment("", "ok", None, 1)
    env["FAKE_NPM"] = "meet"
    procs = [subprocess.Popen(["sh", DEPS, "--test"], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for _ in range(2)]
    outcomes = [proc.communicate(timeout=120) for proc in procs]
    for proc, (_, err) in zip(procs, outcomes):
        assert proc.returncode == 0, err
    result = fake.finish(subprocess.CompletedProcess([], 0))
    assert len(result.npm_calls) == 2
    _assert_installed(fake.cache)


@pytest.mark.parametrize("args", [("--tests",), ("--test", "--test"), ("-t",)])
def test_an_unknown_argument_is_refused(fake, args):
    result = fake("ninja-build", "ok", args=args)
    assert result.returncode == 2
    assert "usage:" in result.stderr
    assert (result.calls, result.npm_calls) == ([], [])


def test_pyright_sh_installs_once_and_runs_pyright_with_the_arguments(fake):
    args = ("--verifytypes", "corva", "two words", "")
    first = fake("", "ok", command=PYRIGHT, args=args)
    assert first.returncode == 0, first.stderr
    # pyright's output alone on stdout, even while it is installed.
    expected = "pyright 1.1.414\n" + "".join(f"argument: {a}\n" for a in args)
    assert first.stdout == expected
    assert "added 1 package" in first.stderr
    index = fake.cache / PYRIGHT_ENTRY / "node_modules" / "pyright" / "index.js"
    assert first.node_calls[0].startswith(f"{index} --verifytypes corva")

    # Found the second time; pyright's status is the script's.
    second = fake("", "ok", command=PYRIGHT, args=("--version",),
                  env={"FAKE_PYRIGHT_STATUS": "3", "FAKE_NPM": "fail"})
    assert (second.returncode, second.stderr) == (3, "")
    assert second.stdout == "pyright 1.1.414\nargument: --version\n"
    assert len(second.npm_calls) == 1


def test_pyright_sh_brings_npm_where_it_is_missing(fake):
    result = fake("ninja-build", "ok", command=PYRIGHT, args=("--version",), npm="absent")
    assert result.returncode == 0, result.stderr
    # Only what pyright needs: the other packages are tools/deps.sh's.
    assert result.calls == [UPDATE, NODE_TOOLS]
    assert result.stdout == "pyright 1.1.414\nargument: --version\n"


def test_the_lock_file_pins_what_package_json_asks_for():
    # npm ci refuses a lock file that disagrees with package.json; and
    # without each package's address and digest it would ask the registry.
    with open(os.path.join(PIN_DIR, "package.json")) as f:
        package = json.load(f)
    with open(os.path.join(PIN_DIR, "package-lock.json")) as f:
        lock = json.load(f)
    assert lock["packages"][""]["dependencies"] == package["dependencies"]
    for name, version in package["dependencies"].items():
        assert lock["packages"][f"node_modules/{name}"]["version"] == version
    for path, entry in lock["packages"].items():
        if path:
            assert entry["resolved"].endswith(".tgz"), path
            assert entry["integrity"].startswith("sha512-"), path
