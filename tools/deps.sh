#!/bin/sh
# Installs the Debian 12 packages the build and the tests need; does
# nothing when all are present.
set -eu

PACKAGES="
  binutils cmake g++ ninja-build pkg-config
  python3 python3-dev python3-pytest
  protobuf-compiler libprotobuf-dev
  libabsl-dev libre2-dev libicu-dev libjsoncpp-dev
  pybind11-dev libboost-context-dev
  libgtest-dev libgmock-dev libbenchmark-dev valgrind
  libspdlog-dev libxxhash-dev libsimdjson-dev
  tzdata locales
"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

echo "Installing:$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
