#!/bin/sh
# Builds corva's wheel and checks it as a host gets it:
#
#   1. builds the wheel with Debian's python3.11 and its setuptools and wheel
#      (pip wheel --no-build-isolation), into build/dist (the module is
#      built incrementally in build/, like ./tools/run.sh);
#   2. installs it into a fresh virtual environment, build/wheel-venv (with
#      the system's packages visible, for pytest and mypy, and Debian's
#      aiohttp, the package's one dependency);
#   3. from an empty folder outside the source tree, with no PYTHONPATH:
#      the installed package's own tests (tests/test_installed_wheel.py),
#      the stubs against the module (tests/test_stubs.py), the push
#      end-to-end tests (tests/test_push_end_to_end.py) and the README's quick
#      start (tests/test_readme_quick_start.py), all on the installed
#      module; mypy's stubtest on corva and every submodule (with corva.host
#      and its modules, whose types come from their source); mypy --strict
#      on corva.host, the demo (tools/push_demo.py) and the tests' hosts
#      (tests/hosts.py); pyright --verifytypes on corva (tools/pyright.sh,
#      which tools/deps.sh --test installs): no error, and every symbol the
#      package exports has a known type;
#   4. uninstalls it and checks that no file of it is left;
#   5. installs it again from the source tree (pip install
#      --no-build-isolation .) and imports it.
#
# Needs the packages of tools/deps.sh (python3-mypy, python3-venv,
# python3-pip, python3-setuptools, python3-wheel among them). Exit status 0
# when every check passed.
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
# Made absolute: the checks run from another folder.
BUILD=${CORVA_BUILD_DIR:-$ROOT/build}
mkdir -p "$BUILD"
BUILD=$(cd "$BUILD" && pwd)
export CORVA_BUILD_DIR="$BUILD"
PYTHON=/usr/bin/python3.11
DIST=$BUILD/dist
VENV=$BUILD/wheel-venv
VERSION=$(cat "$ROOT/VERSION")
WHEEL_NAME=corva-$VERSION-cp311-cp311-linux_x86_64.whl

step() { printf '%s\n' "check_installed_wheel: $*"; }
fail() { printf '%s\n' "check_installed_wheel: FAILED: $*" >&2; exit 1; }

step "building the wheel"
rm -rf "$DIST" "$VENV"
"$PYTHON" -m pip wheel --no-build-isolation --no-deps --quiet -w "$DIST" "$ROOT"
wheels=$(cd "$DIST" && ls)
[ "$wheels" = "$WHEEL_NAME" ] || fail "expected exactly $WHEEL_NAME in $DIST, found: $wheels"
step "$WHEEL_NAME, $(wc -c <"$DIST/$WHEEL_NAME") bytes"

step "installing it into $VENV"
"$PYTHON" -m venv --system-site-packages "$VENV"
VPY=$VENV/bin/python
"$VPY" -m pip install --no-deps --no-index --quiet "$DIST/$WHEEL_NAME"
SITE=$("$VPY" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
unset PYTHONPATH

step "importing it from $WORK"
imported=$("$VPY" -c 'import corva; print(corva.__version__, corva.__file__)')
[ "$imported" = "$VERSION $SITE/corva/__init__.cpython-311-x86_64-linux-gnu.so" ] ||
  fail "import gave: $imported"

step "tests on the installed module"
CORVA_TEST_INSTALLED=1 "$VPY" -m pytest -q -p no:cacheprovider \
  "$ROOT/tests/test_installed_wheel.py" "$ROOT/tests/test_stubs.py" \
  "$ROOT/tests/test_push_end_to_end.py" "$ROOT/tests/test_readme_quick_start.py" \
  "$ROOT/tests/test_host_typing.py"

step "stubtest"
# It checks the module's own modules (corva and the submodules it makes) and,
# from their source, corva.host and every module under it.
modules=$("$VPY" -c '
import pkgutil, sys
import corva
extension = sum(1 for n in sys.modules if n == "corva" or n.startswith("corva."))
import corva.host
print(extension + 1 + sum(1 for _ in pkgutil.walk_packages(corva.host.__path__, "corva.host.")))')
"$VPY" -m mypy.stubtest --allowlist "$ROOT/bindings/stubs/stubtest_allowlist.txt" corva \
  >"$WORK/stubtest.out" 2>&1 || { cat "$WORK/stubtest.out"; fail "stubtest"; }
cat "$WORK/stubtest.out"
grep -q "no issues found in $modules modules" "$WORK/stubtest.out" ||
  fail "stubtest did not check the module's $modules modules"

step "mypy --strict on corva.host, the demo, the tests' hosts and networks, the benchmarks"
"$VPY" -m mypy --strict --cache-dir "$BUILD/mypy-cache" -p corva.host
"$VPY" -m mypy --strict --cache-dir "$BUILD/mypy-cache" \
  "$ROOT/tools/push_demo.py" "$ROOT/tests/hosts.py" "$ROOT/tools/netns.py" \
  "$ROOT/tests/netns_host.py" "$ROOT/tests/netns_bed.py" "$ROOT/bench/host_network_bench.py" \
  "$ROOT/bench/host_latency_bench.py"

step "pyright --verifytypes corva"
# pyright finds the package through the python on PATH (pyright 1.1.414's
# --verifytypes does not look where --pythonpath points).
status=0
PATH="$VENV/bin:$PATH" "$ROOT/tools/pyright.sh" --verifytypes corva >"$WORK/pyright.out" 2>&1 ||
  status=$?
sed -n '/^Symbols exported by "corva"/,$p' "$WORK/pyright.out"
[ "$status" -eq 0 ] || { cat "$WORK/pyright.out"; fail "pyright --verifytypes (exit $status)"; }
grep -q "^Type completeness score: 100%" "$WORK/pyright.out" ||
  { cat "$WORK/pyright.out"; fail "pyright: the type completeness score is not 100%"; }
grep -q "^Public modules: .*" "$WORK/pyright.out" && grep -qx "   corva.host" "$WORK/pyright.out" ||
  { cat "$WORK/pyright.out"; fail "pyright did not check corva.host"; }

step "uninstalling it"
"$VPY" -m pip uninstall --yes --quiet corva
left=$(cd "$SITE" && find . -path './corva*' | head -n 5)
[ -z "$left" ] || fail "pip uninstall left: $left"

step "pip install --no-build-isolation . from the source tree"
"$VPY" -m pip install --no-build-isolation --no-deps --quiet "$ROOT"
imported=$("$VPY" -c 'import corva; print(corva.__version__)')
[ "$imported" = "$VERSION" ] || fail "import after pip install . gave: $imported"
"$VPY" -m pip uninstall --yes --quiet corva
step "passed"
