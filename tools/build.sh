#!/bin/sh
# Configures (once) and builds the project into build/ (or $CORVA_BUILD_DIR),
# incrementally. Extra arguments go to the CMake configure step.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${CORVA_BUILD_DIR:-$ROOT/build}

"$ROOT/tools/deps.sh"
if [ ! -f "$BUILD/build.ninja" ] || [ "$#" -gt 0 ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja \
    -DPython3_EXECUTABLE=/usr/bin/python3.11 "$@"
fi
cmake --build "$BUILD"
