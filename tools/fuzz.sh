#!/bin/bash
# Builds the libFuzzer targets with Debian's clang into build-fuzz/ and runs
# each for a given time.
#
#   tools/fuzz.sh [-t SECONDS] [-j PARALLEL] [TARGET...]
#
# -t  how long each target runs (default 60 seconds)
# -j  how many targets run at once (default 1)
# Without TARGET, every target of fuzz/CMakeLists.txt runs.
#
# Each target starts from its committed seeds (fuzz/corpus/<name>/, only
# read) and from what earlier runs found (build-fuzz/corpus/<name>/, where
# new inputs go). A crash, a sanitizer report, a leak or a broken invariant
# is saved under build-fuzz/artifacts/<name>/; the whole output is in
# build-fuzz/logs/<name>.log. A last line per target gives its runs and
# executions per second. The exit status is non-zero when a target failed.
# Extra libFuzzer flags come from fuzz/<name>.flags (one line, for that
# target) and from FUZZ_FLAGS (for every target); a dictionary from
# fuzz/<name>.dict.
#
# A finding becomes a regression test by copying its artifact into
# fuzz/corpus/<name>/ once fixed: the normal build replays every file there.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${CORVA_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}

seconds=60
parallel=1
while getopts "t:j:" opt; do
  case "$opt" in
    t) seconds=$OPTARG ;;
    j) parallel=$OPTARG ;;
    *) echo "usage: $0 [-t SECONDS] [-j PARALLEL] [TARGET...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

# The fuzzing toolchain is only needed here, so it is installed here.
"$ROOT/tools/deps.sh"
missing=""
for p in clang libclang-rt-14-dev; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
if [ -n "$missing" ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -qq --no-install-recommends $missing
fi

# The test doubles some targets drive the code with are part of the tests;
# only the fuzzers are built.
if [ ! -f "$BUILD/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja \
    -DPython3_EXECUTABLE=/usr/bin/python3.11 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCORVA_BUILD_FUZZERS=ON -DCORVA_BUILD_TESTS=ON -DCORVA_BUILD_BENCHMARKS=OFF
fi
cmake --build "$BUILD" --target corva_fuzzers

if [ "$#" -eq 0 ]; then
  set -- $(sed -n 's/^corva_fuzzer(\([a-z0-9_]*\).*/\1/p' "$ROOT/fuzz/CMakeLists.txt")
fi

run_one() {
  local name=$1
  local binary="$BUILD/fuzz/$name"
  [ -x "$binary" ] || { echo "$name: no such fuzz target" >&2; return 1; }
  mkdir -p "$BUILD/corpus/$name" "$BUILD/artifacts/$name" "$BUILD/logs"
  local dict=() flags=()
  [ -f "$ROOT/fuzz/$name.dict" ] && dict=(-dict="$ROOT/fuzz/$name.dict")
  [ -f "$ROOT/fuzz/$name.flags" ] && read -r -a flags <"$ROOT/fuzz/$name.flags"
  local status=0
  # shellcheck disable=SC2086
  "$binary" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$name/" "${dict[@]}" "${flags[@]}" \
    ${FUZZ_FLAGS:-} "$BUILD/corpus/$name" "$ROOT/fuzz/corpus/$name" \
    >"$BUILD/logs/$name.log" 2>&1 || status=$?
  local runs rate
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$BUILD/logs/$name.log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$BUILD/logs/$name.log" | tail -1)
  if [ "$status" -eq 0 ]; then
    echo "$name: ok, ${runs:-?} runs in ${seconds} s, ${rate:-?} exec/s"
  else
    echo "$name: FAILED (exit $status) after ${runs:-?} runs; see $BUILD/logs/$name.log"
  fi
  return "$status"
}

failed=0
running=0
for name in "$@"; do
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_one "$name" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit $failed
