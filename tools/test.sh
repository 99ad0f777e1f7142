#!/bin/sh
# Builds everything and runs every test: the GoogleTest suites through
# ctest, then the Python tests with Debian's pytest.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${CORVA_BUILD_DIR:-$ROOT/build}
export CORVA_BUILD_DIR="$BUILD"

"$ROOT/tools/build.sh"
status=0
(cd "$BUILD" && ctest --output-on-failure -j "$(nproc)") || status=1
/usr/bin/python3.11 -m pytest -q -p no:cacheprovider "$ROOT/tests" || status=1
exit $status
