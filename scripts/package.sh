#!/usr/bin/env bash
# Builds the Debian package in build/ and tests it installed on this machine
# (tests/install/package_test.sh: dpkg, man, systemd-analyze, xinetd and
# systemd-socket-activate); the package is purged at the end. Needs root.
# The test starts the installed program in a PID namespace of its own (tests/isolated.sh), out
# of reach of other instances on the machine; the package itself is installed machine-wide,
# so one package test at a time holds /tmp/kv-package.lock.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DKV_TESTS=ON -DCMAKE_INSTALL_PREFIX=/usr
cmake --build build -j"$(nproc)"
rm -f build/kalvinter_*.deb
(cd build && cpack -G DEB)
flock -w 900 /tmp/kv-package.lock tests/isolated.sh tests/install/package_test.sh build/kalvinter_*.deb
