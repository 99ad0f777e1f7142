#!/bin/sh
# Builds the module (only it and the libraries it links; no test, fuzz or
# benchmark target) and runs the main job: the push demo. It starts the
# loopback push service and the demo host (tools/push_demo.py), which
# registers a device, prints every connection status, the authorization
# data to keep and every notification, shows a retry after an injected
# failure and exits (0 on success). Extra arguments go to the demo
# (--verbose echoes the core's log lines).
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${CORVA_BUILD_DIR:-$ROOT/build}
export CORVA_BUILD_DIR="$BUILD"

"$ROOT/tools/build.sh" --target corva
PYTHONPATH="$BUILD/python" exec /usr/bin/python3.11 "$ROOT/tools/push_demo.py" "$@"
