#!/bin/sh
# Builds the project under a sanitizer and runs C++ suites there.
#
#   tools/sanitize.sh asan [--suites "NAME..."] [ctest arguments...]
#       AddressSanitizer + LeakSanitizer + UndefinedBehaviorSanitizer, in
#       build-asan/; by default every C++ suite and the fuzz-corpus replays.
#   tools/sanitize.sh tsan [--suites "NAME..."] [ctest arguments...]
#       ThreadSanitizer, in build-tsan/; by default the suites that run code
#       on several threads or hand data between threads (TSAN_SUITES).
#
# --suites names test binaries (e.g. "transport_test invalidations_test"):
# only those are built and run; each test carries its binary's name as a
# ctest label. Every sanitizer finding ends the test that made it, so a
# clean run is a passing ctest. Extra arguments go to ctest (e.g.
# -R LoggerTest). The build directory can be moved with
# CORVA_SANITIZE_BUILD_DIR.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)

TSAN_SUITES="instrumentation_test threading_test timer_test transport_test invalidations_test base_flags_test base_runtime_test net_rpc_test strings_test base_test"

usage() {
  echo "usage: $0 asan|tsan [--suites \"NAME...\"] [ctest arguments...]" >&2
  exit 2
}
[ "$#" -ge 1 ] || usage
kind=$1
shift
suites=""
if [ "${1:-}" = "--suites" ]; then
  [ "$#" -ge 2 ] || usage
  suites=$2
  shift 2
fi

case "$kind" in
  asan)
    BUILD=${CORVA_SANITIZE_BUILD_DIR:-$ROOT/build-asan}
    sanitizer=address
    ;;
  tsan)
    BUILD=${CORVA_SANITIZE_BUILD_DIR:-$ROOT/build-tsan}
    sanitizer=thread
    [ -n "$suites" ] || suites=$TSAN_SUITES
    ;;
  *) usage ;;
esac

"$ROOT/tools/deps.sh"
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3.11 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVA_SANITIZE=$sanitizer -DCORVA_BUILD_BENCHMARKS=OFF
fi

# Findings end the process with a stack. handle_segv=0 leaves a
# segmentation fault to the kernel: the guard-page tests expect the process
# to die of SIGSEGV. PYTHONMALLOC=malloc makes the embedded interpreter
# allocate with malloc, which LeakSanitizer follows; with Python's own arenas
# every object reachable only from Python would count as leaked.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_OPTIONS="handle_segv=0:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1"
export TSAN_OPTIONS="handle_segv=0:halt_on_error=1:second_deadlock_stack=1"
export PYTHONMALLOC=malloc

cd "$BUILD"
if [ -z "$suites" ]; then
  cmake --build .
  exec ctest --output-on-failure -j "$(nproc)" "$@"
fi
# shellcheck disable=SC2086
cmake --build . --target $suites
labels=$(echo $suites | sed 's/ /|/g')
exec ctest --output-on-failure -j "$(nproc)" -L "^($labels)\$" "$@"
