#!/bin/sh
# Builds the module and runs the main job.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${CORVA_BUILD_DIR:-$ROOT/build}
export CORVA_BUILD_DIR="$BUILD"

"$ROOT/tools/build.sh"
PYTHONPATH="$BUILD/python" exec /usr/bin/python3.11 "$ROOT/tools/show_tree.py"
