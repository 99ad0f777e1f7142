#!/bin/sh
# Builds the project under a sanitizer and runs its C++ suites there.
#
#   tools/sanitize.sh asan [ctest arguments...]
#       AddressSanitizer + LeakSanitizer + UndefinedBehaviorSanitizer, in
#       build-asan/, over every C++ suite and the fuzz-corpus replays.
#   tools/sanitize.sh tsan [ctest arguments...]
#       ThreadSanitizer, in build-tsan/, over the suites that run code on
#       several threads (see TSAN_SUITES).
#
# Every sanitizer finding ends the test that made it, so a clean run is a
# passing ctest. Extra arguments go to ctest (e.g. -R LoggerTest). The build
# directory can be moved with CORVA_SANITIZE_BUILD_DIR.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)

# The test binaries whose suites ThreadSanitizer runs; each binary's tests
# carry its name as a ctest label.
TSAN_SUITES="instrumentation_test threading_test timer_test transport_test"

usage() {
  echo "usage: $0 asan|tsan [ctest arguments...]" >&2
  exit 2
}
[ "$#" -ge 1 ] || usage
kind=$1
shift

case "$kind" in
  asan)
    BUILD=${CORVA_SANITIZE_BUILD_DIR:-$ROOT/build-asan}
    sanitizer=address
    ;;
  tsan)
    BUILD=${CORVA_SANITIZE_BUILD_DIR:-$ROOT/build-tsan}
    sanitizer=thread
    ;;
  *) usage ;;
esac

"$ROOT/tools/deps.sh"
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DPython3_EXECUTABLE=/usr/bin/python3.11 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVA_SANITIZE=$sanitizer -DCORVA_BUILD_BENCHMARKS=OFF
fi

# Options shared by every run: findings end the process with a stack.
# handle_segv=0 leaves a segmentation fault to the kernel: the guard-page
# tests expect the process to die of SIGSEGV. PYTHONMALLOC=malloc makes
# the embedded interpreter allocate with malloc, which LeakSanitizer
# follows; with its own arenas every object reachable only from Python
# would count as leaked.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_OPTIONS="handle_segv=0:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1:abort_on_error=0"
export PYTHONMALLOC=malloc
export TSAN_OPTIONS="handle_segv=0:halt_on_error=1:second_deadlock_stack=1"

cd "$BUILD"
if [ "$kind" = asan ]; then
  cmake --build .
  exec ctest --output-on-failure -j "$(nproc)" "$@"
else
  # shellcheck disable=SC2086
  cmake --build . --target $TSAN_SUITES
  labels=$(echo $TSAN_SUITES | sed 's/ /|/g')
  exec ctest --output-on-failure -j "$(nproc)" -L "^($labels)\$" "$@"
fi
