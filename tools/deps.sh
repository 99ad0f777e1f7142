#!/bin/sh
# Installs the Debian 12 packages the build and the tests need; does
# nothing when all are present (no apt call, no root needed).
#
# While another process holds apt's or dpkg's locks (a daily update job
# on a machine that just booted, another set-up run), the install waits:
# it says once for which process, and goes on when the lock is free. It
# gives up after CORVA_APT_LOCK_WAIT seconds (600 by default) of waiting in
# all. Any other failure of apt (no network, an unknown package) ends it at
# once with apt's own message and status.
set -eu

PACKAGES="
  binutils cmake g++ ninja-build pkg-config
  python3 python3-dev python3-pytest
  python3-pip python3-setuptools python3-wheel python3-venv python3-mypy
  protobuf-compiler libprotobuf-dev
  libabsl-dev libre2-dev libicu-dev libjsoncpp-dev
  pybind11-dev libboost-context-dev
  libgtest-dev libgmock-dev libbenchmark-dev valgrind
  libspdlog-dev libxxhash-dev libsimdjson-dev
  tzdata locales
"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

LOCK_WAIT=${CORVA_APT_LOCK_WAIT:-600}
case $LOCK_WAIT in
  '' | *[!0-9]* | ??????????*)  # 9 digits at most, well inside the shell's numbers
    echo "tools/deps.sh: CORVA_APT_LOCK_WAIT must be a number of seconds (at most 9 digits)," \
      "not '$LOCK_WAIT'" >&2
    exit 2
    ;;
esac

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
waited=0      # seconds waited for locks by earlier apt calls
wait_from=""  # when this call's wait began
told=""       # the holder last named

# Runs apt-get with the given arguments, again each second while it fails
# only because another process holds a lock, until the waits of all calls
# reach LOCK_WAIT seconds. apt's messages are read in the C locale
# (the environment goes through sudo by env, which sudo does not reset).
apt_get() {
  while :; do
    status=0
    $SUDO env DEBIAN_FRONTEND=noninteractive LC_ALL=C LANGUAGE= \
      apt-get "$@" 2>"$errors" || status=$?
    # apt: "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held
    # by process 4711 (apt-get)", or "... - open (11: ...)" when it cannot
    # tell the holder.
    lock=$(sed -n 's/^E: Could not get lock //p' "$errors" | head -n 1)
    if [ "$status" -eq 0 ] || [ -z "$lock" ]; then
      cat "$errors" >&2
      if [ -n "$wait_from" ]; then
        waited=$((waited + $(date +%s) - wait_from))
        wait_from=""
        told=""
      fi
      return "$status"
    fi
    [ -n "$wait_from" ] || wait_from=$(date +%s)
    if [ "$((waited + $(date +%s) - wait_from))" -ge "$LOCK_WAIT" ]; then
      cat "$errors" >&2
      printf '%s %s\n' "tools/deps.sh: gave up after waiting $LOCK_WAIT s for another package" \
        "manager (CORVA_APT_LOCK_WAIT) to free its lock: $lock" >&2
      return "$status"
    fi
    holder=$(printf '%s\n' "$lock" | sed -n 's/.*\. It is held by \(process .*\)$/\1/p')
    [ -n "$holder" ] || holder="another process"
    if [ "$holder" != "$told" ]; then
      # printf, not echo: a process name may hold a backslash.
      printf '%s %s %s\n' "tools/deps.sh: waiting for another package manager:" \
        "$(printf '%s\n' "$lock" | sed 's/\. It is held by /, held by /')" \
        "(giving up after $LOCK_WAIT s)"
      told=$holder
    fi
    sleep 1
  done
}

echo "Installing:$missing"
apt_get update -qq
# shellcheck disable=SC2086
apt_get install -y -qq --no-install-recommends $missing
