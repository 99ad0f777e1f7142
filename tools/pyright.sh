#!/bin/sh
# Runs the test command's pyright, the version that
# tools/pyright/package-lock.json pins, with the given arguments:
#
#   tools/pyright.sh --verifytypes corva
#
# It is installed first when absent (with node and npm where npm is
# missing): tools/deps.sh --pyright-dir installs it into the tools cache,
# ${CORVA_TOOLS_CACHE:-${XDG_CACHE_HOME:-~/.cache}/corva}/pyright-<hash of
# the lock file>, and says where. A failed install ends here with npm's (or
# apt's) message and a non-zero status; pyright's own output is all that
# reaches stdout.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
dir=$("$ROOT/tools/deps.sh" --pyright-dir)
exec node "$dir/node_modules/pyright/index.js" "$@"
