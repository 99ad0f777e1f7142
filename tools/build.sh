#!/bin/sh
# Configures (once) and builds the project into build/ (or $CORVA_BUILD_DIR),
# incrementally.
#
#   tools/build.sh [--target NAME]... [--copy-module-stripped PATH]
#                  [CMAKE CONFIGURE ARGUMENTS...]
#
# Without --target everything is built (libraries, the module, every test,
# fuzz-corpus replay and benchmark); with it only the named targets and what
# they depend on. --copy-module-stripped then writes the module
# (python/corva/__init__<extension suffix>, e.g.
# __init__.cpython-311-x86_64-linux-gnu.so) without its debug sections to
# PATH (the wheel's build, setup.py, uses it). Other arguments go to the
# CMake configure step.
#
# CORVA_SKIP_DEPS=1 leaves out tools/deps.sh (no package is installed): the
# wheel's build uses it, so that a missing package shows as CMake's own
# message rather than an apt run.
#
# One build at a time runs in a build directory: a second one (another
# set-up command, a wheel's build) waits for the lock $BUILD/.build.lock,
# saying so once, and the copy is made before the lock is let go, so no
# other build relinks the module while it is read. ninja does not guard
# against two runs in one directory.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${CORVA_BUILD_DIR:-$ROOT/build}

targets=""
stripped_copy=""
while [ "${1:-}" = "--target" ] || [ "${1:-}" = "--copy-module-stripped" ]; do
  [ "$#" -ge 2 ] || {
    echo "usage: $0 [--target NAME]... [--copy-module-stripped PATH] [cmake arguments...]" >&2
    exit 2
  }
  if [ "$1" = "--target" ]; then
    targets="$targets --target $2"
  else
    stripped_copy=$2
  fi
  shift 2
done

[ "${CORVA_SKIP_DEPS:-0}" = "1" ] || "$ROOT/tools/deps.sh"
mkdir -p "$BUILD"
exec 9>>"$BUILD/.build.lock"
if ! flock --nonblock 9; then
  echo "tools/build.sh: waiting for another build in $BUILD to end"
  flock 9
fi
if [ ! -f "$BUILD/build.ninja" ] || [ "$#" -gt 0 ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja \
    -DPython3_EXECUTABLE=/usr/bin/python3.11 "$@"
fi
# shellcheck disable=SC2086
cmake --build "$BUILD" $targets
if [ -n "$stripped_copy" ]; then
  # The suffix is that of the interpreter CMake was configured with.
  set -- "$BUILD"/python/corva/__init__.*.so
  if [ ! -f "$1" ]; then
    echo "tools/build.sh: the build wrote no module $BUILD/python/corva/__init__.*.so" >&2
    exit 1
  elif [ "$#" -ne 1 ]; then
    echo "tools/build.sh: more than one module in $BUILD/python/corva (built for two interpreters?): $*" >&2
    exit 1
  fi
  objcopy --strip-debug "$1" "$stripped_copy"
fi
