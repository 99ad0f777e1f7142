#!/bin/sh
# Runs GoogleTest binaries of the build whole, once each: all of a binary's
# tests in one process, in their order, the way a developer runs one by
# hand. ctest gives each test a process of its own; a test that depends on
# the order, or on state that an earlier test of its binary left behind,
# fails only here.
#
#   tools/run_whole.sh [NAME...]
#
# Without names every binary in build/test_binaries.txt (written when CMake
# configures) runs; with names (e.g. base_test), only those. The build is
# build/ or $CORVA_BUILD_DIR, built beforehand (tools/build.sh). The
# binaries run one after another, each in its own build directory with
# CORVA_SOURCE_DIR set, as ctest runs its tests, with /dev/null as input,
# for at most $CORVA_WHOLE_RUN_TIMEOUT seconds (600; 0 sets no bound). Each
# one's output goes to build/whole_runs/NAME.log; the output of a binary
# that fails is printed.
#
# Exit status: 0 when every binary passed, 1 when any failed, was killed,
# was still running at the bound or was not built, 2 for a bad argument;
# SIGINT or SIGTERM ends the running binary too (130, 143).
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${CORVA_BUILD_DIR:-$ROOT/build}
LIMIT=${CORVA_WHOLE_RUN_TIMEOUT:-600}
LIST=$BUILD/test_binaries.txt

case "$LIMIT" in
  '' | *[!0-9]*) echo "$0: CORVA_WHOLE_RUN_TIMEOUT must be a number of seconds, not '$LIMIT'" >&2; exit 2 ;;
esac
if [ ! -f "$LIST" ]; then
  echo "$0: $LIST not found: build the tests first (tools/build.sh)" >&2
  exit 2
fi

# The paths of the binaries to run, one a line.
if [ "$#" -eq 0 ]; then
  binaries=$(cat "$LIST")
else
  binaries=""
  for name in "$@"; do
    # The line whose last path element is the name, compared as text.
    path=$(NAME=$name awk '{ base = $0; sub(/.*\//, "", base) } base == ENVIRON["NAME"]' "$LIST")
    if [ -z "$path" ]; then
      echo "$0: no test binary named '$name' in $LIST" >&2
      exit 2
    fi
    binaries="$binaries
$path"
  done
fi

LOGS=$BUILD/whole_runs
mkdir -p "$LOGS"
export CORVA_SOURCE_DIR="$ROOT"

# A signal that ends this script ends the binary running (timeout passes it
# on to the binary and its children, which have a process group of their
# own).
running=""
stop() {
  trap - INT TERM
  if [ -n "$running" ]; then
    kill -TERM "$running" 2>/dev/null || true
    wait "$running" 2>/dev/null || true
  fi
  exit "$1"
}
trap 'stop 130' INT
trap 'stop 143' TERM

status=0
count=0
failed=""
start=$(date +%s)
# One path a line; paths hold no newline.
while IFS= read -r binary; do
  [ -n "$binary" ] || continue
  name=$(basename "$binary")
  log=$LOGS/$name.log
  count=$((count + 1))
  if [ ! -x "$binary" ]; then
    echo "whole run: $name: FAILED ($binary is not built)"
    status=1
    failed="$failed $name"
    continue
  fi
  t0=$(date +%s)
  # In the background, so that a signal reaches this script's trap at once;
  # standard input is not the list this loop reads.
  (cd "$(dirname "$binary")" && exec timeout -k 10 "$LIMIT" "$binary") </dev/null >"$log" 2>&1 &
  running=$!
  rc=0
  wait "$running" || rc=$?
  running=""
  t1=$(date +%s)
  if [ "$rc" -eq 0 ]; then
    # gtest's closing counts: "[  PASSED  ] 12 tests.", "[  SKIPPED ] 1 test, ..."
    passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\..*/\1/p' "$log" | tail -n 1)
    skipped=$(sed -n 's/^\[  SKIPPED \] \([0-9]*\) tests\{0,1\},.*/\1/p' "$log" | tail -n 1)
    echo "whole run: $name: ${passed:-0} passed${skipped:+, $skipped skipped}, $((t1 - t0)) s"
  else
    if [ "$rc" -eq 124 ]; then
      why="still running after $LIMIT s"
    elif [ "$rc" -gt 128 ]; then
      why="killed by signal $((rc - 128))"
    else
      why="exit status $rc"
    fi
    echo "whole run: $name: FAILED ($why), $((t1 - t0)) s; its output ($log):"
    cat "$log"
    echo "whole run: $name: FAILED ($why)"
    status=1
    failed="$failed $name"
  fi
done <<EOF
$binaries
EOF
end=$(date +%s)
if [ "$status" -eq 0 ]; then
  echo "whole run: $count binaries passed in $((end - start)) s"
else
  echo "whole run: failed:$failed ($count binaries, $((end - start)) s)"
fi
exit $status
