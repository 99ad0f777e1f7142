#!/bin/sh
# Configures (once) and builds the project into build/ (or $CORVA_BUILD_DIR),
# incrementally.
#
#   tools/build.sh [--target NAME]... [CMAKE CONFIGURE ARGUMENTS...]
#
# Without --target everything is built (libraries, the module, every test,
# fuzz-corpus replay and benchmark); with it only the named targets and what
# they depend on. Other arguments go to the CMake configure step.
#
# CORVA_SKIP_DEPS=1 leaves out tools/deps.sh (no package is installed): the
# wheel's build (setup.py) uses it, so that a missing package shows as
# CMake's own message rather than an apt run.
#
# One build at a time runs in a build directory: a second one (another
# set-up command, a wheel's build) waits for the lock $BUILD/.build.lock,
# saying so once. ninja does not guard against two runs in one directory.
# A caller that holds the lock itself (setup.py, which also copies the
# module before letting go) sets CORVA_BUILD_LOCKED=1.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${CORVA_BUILD_DIR:-$ROOT/build}

targets=""
while [ "${1:-}" = "--target" ]; do
  [ "$#" -ge 2 ] || { echo "usage: $0 [--target NAME]... [cmake arguments...]" >&2; exit 2; }
  targets="$targets --target $2"
  shift 2
done

[ "${CORVA_SKIP_DEPS:-0}" = "1" ] || "$ROOT/tools/deps.sh"
if [ "${CORVA_BUILD_LOCKED:-0}" != "1" ]; then
  mkdir -p "$BUILD"
  exec 9>>"$BUILD/.build.lock"
  if ! flock --nonblock 9; then
    echo "tools/build.sh: waiting for another build in $BUILD to end"
    flock 9
  fi
fi
if [ ! -f "$BUILD/build.ninja" ] || [ "$#" -gt 0 ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja \
    -DPython3_EXECUTABLE=/usr/bin/python3.11 "$@"
fi
# shellcheck disable=SC2086
cmake --build "$BUILD" $targets
