#!/bin/sh
# Builds everything and runs every test: the GoogleTest suites through
# ctest, then the Python tests with Debian's pytest.
#
# The transport and push suites then run again under AddressSanitizer +
# UndefinedBehaviorSanitizer and under ThreadSanitizer, each in a build
# directory of its own (tools/sanitize.sh; the README says why only those).
# CORVA_SANITIZE_TESTS=0 leaves the sanitizer runs out.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${CORVA_BUILD_DIR:-$ROOT/build}
export CORVA_BUILD_DIR="$BUILD"

"$ROOT/tools/build.sh"
status=0
(cd "$BUILD" && ctest --output-on-failure -j "$(nproc)") || status=1
/usr/bin/python3.11 -m pytest -q -p no:cacheprovider "$ROOT/tests" || status=1

if [ "${CORVA_SANITIZE_TESTS:-1}" != "0" ]; then
  SANITIZED_SUITES="transport_test invalidations_test"
  "$ROOT/tools/sanitize.sh" asan --suites "$SANITIZED_SUITES" || status=1
  "$ROOT/tools/sanitize.sh" tsan --suites "$SANITIZED_SUITES" || status=1
fi
exit $status
