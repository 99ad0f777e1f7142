#!/bin/sh
# Builds everything and runs every test: the GoogleTest suites through
# ctest, then the Python tests with Debian's pytest.
#
# In CI (CI=true), or with CORVA_SANITIZE_TESTS=1, the transport and push
# suites then run again under AddressSanitizer + UndefinedBehaviorSanitizer
# and under ThreadSanitizer (tools/sanitize.sh; the README says why only
# those).
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${CORVA_BUILD_DIR:-$ROOT/build}
export CORVA_BUILD_DIR="$BUILD"

"$ROOT/tools/build.sh"
status=0
(cd "$BUILD" && ctest --output-on-failure -j "$(nproc)") || status=1
/usr/bin/python3.11 -m pytest -q -p no:cacheprovider "$ROOT/tests" || status=1

if [ "${CI:-}" = "true" ] || [ "${CORVA_SANITIZE_TESTS:-}" = "1" ]; then
  SANITIZED_SUITES="transport_test invalidations_test"
  "$ROOT/tools/sanitize.sh" asan --suites "$SANITIZED_SUITES" || status=1
  "$ROOT/tools/sanitize.sh" tsan --suites "$SANITIZED_SUITES" || status=1
fi
exit $status
