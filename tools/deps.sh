#!/bin/sh
# Installs the Debian 12 packages the build and the tests need; does
# nothing when all are present (no apt call, no root needed).
#
#   tools/deps.sh                 the packages
#   tools/deps.sh --test          the packages, then the test command's own
#                                 tools (pyright, from npm)
#   tools/deps.sh --pyright-dir   pyright alone (tools/pyright.sh): prints
#                                 the directory it is installed in
#
# While another process holds apt's or dpkg's locks (a daily update job
# on a machine that just booted, another set-up run), the install waits:
# it says once for which process, and goes on when the lock is free. It
# gives up after CORVA_APT_LOCK_WAIT seconds (600 by default) of waiting in
# all. Any other failure of apt (no network, an unknown package) ends it at
# once with apt's own message and status.
#
# pyright is the version that tools/pyright/package-lock.json pins, installed
# by `npm ci` into the user's tools cache,
# ${CORVA_TOOLS_CACHE:-${XDG_CACHE_HOME:-~/.cache}/corva}/pyright-<hash of the
# lock file>, when that directory is absent; never system-wide, never into
# the source tree. Where the npm command is missing, Debian's nodejs and npm
# packages come first (only then: a node from elsewhere brings its own npm,
# which Debian's would conflict with). npm ci runs in a fresh directory
# beside that one, which is marked complete and renamed into place at the
# end: an install cut short leaves nothing that a later run takes for
# complete, and two runs side by side each make their own, the second to
# finish keeping the first's. A failure of npm ends it with npm's message and
# status.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)

mode=${1:-}
case $mode in
  '' | --test | --pyright-dir) ;;
  *) mode=usage ;;
esac
if [ "$mode" = usage ] || [ "$#" -gt 1 ]; then
  echo "usage: $0 [--test | --pyright-dir]" >&2
  exit 2
fi
if [ "$mode" = --pyright-dir ]; then
  # The directory is all this mode prints on stdout; what apt and npm say
  # goes to stderr. They run without fd 3, so that nothing they leave
  # running (a service that a package starts) holds the caller's pipe open.
  exec 3>&1 1>&2
fi

PACKAGES="
  binutils cmake g++ ninja-build pkg-config
  python3 python3-dev python3-pytest
  python3-pip python3-setuptools python3-wheel python3-venv python3-mypy
  python3-aiohttp python3-trustme
  protobuf-compiler libprotobuf-dev
  libabsl-dev libre2-dev libicu-dev libjsoncpp-dev
  pybind11-dev libboost-context-dev
  libgtest-dev libgmock-dev libbenchmark-dev valgrind
  libspdlog-dev libxxhash-dev libsimdjson-dev
  tzdata locales
"

missing=""
if [ "$mode" != --pyright-dir ]; then
  for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing="$missing $p"
    fi
  done
fi

pyright_dir=""
if [ -n "$mode" ]; then
  lock_file=$ROOT/tools/pyright/package-lock.json
  lock_hash=$(sha256sum "$lock_file")
  lock_hash=$(printf '%s\n' "$lock_hash" | cut -c1-12)
  cache=${CORVA_TOOLS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/corva}
  pyright_dir=$cache/pyright-$lock_hash
  command -v npm >/dev/null 2>&1 || missing="$missing nodejs npm"
fi

errors=""   # apt's messages of its last call
partial=""  # an install of pyright under way
cleanup() {
  [ -z "$errors" ] || rm -f "$errors"
  [ -z "$partial" ] || rm -rf "$partial"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -n "$missing" ]; then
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
        apt-get "$@" 2>"$errors" 3>&- || status=$?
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
fi

[ -n "$pyright_dir" ] || exit 0
if [ ! -f "$pyright_dir/.complete" ]; then
  echo "Installing pyright (tools/pyright/package-lock.json) into $pyright_dir"
  mkdir -p "$cache"
  partial=$(mktemp -d "$cache/.pyright-$lock_hash.partial.XXXXXX")
  cp "$ROOT/tools/pyright/package.json" "$lock_file" "$partial/"
  status=0
  (cd "$partial" && npm ci --ignore-scripts --no-audit --no-fund --no-update-notifier 3>&-) ||
    status=$?
  if [ "$status" -ne 0 ]; then
    echo "tools/deps.sh: npm could not install pyright (npm's message is above)" >&2
    exit "$status"
  fi
  : >"$partial/.complete"
  # -T: onto a directory already there the rename fails rather than
  # moving this one into it.
  if ! mv -T "$partial" "$pyright_dir" 2>/dev/null; then
    if [ ! -f "$pyright_dir/.complete" ]; then
      # Not an install of this script's (those are complete once in place):
      # a copy cut short, say. Replaced.
      rm -rf "$pyright_dir"
      mv -T "$partial" "$pyright_dir"
    fi
    # Else a run beside this one finished first; its install is the same.
  fi
  [ ! -d "$partial" ] || rm -rf "$partial"
  partial=""
fi
[ "$mode" != --pyright-dir ] || printf '%s\n' "$pyright_dir" >&3
