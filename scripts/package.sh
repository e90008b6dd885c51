#!/usr/bin/env bash
# Builds the Debian package in build/ and tests it installed on this machine
# (tests/install/package_test.sh: dpkg, man, systemd-analyze, xinetd and
# systemd-socket-activate); the package is purged at the end. Needs root.
# The test takes the program lock (/tmp/kv-program.lock) itself: do not run this script
# under that lock.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -DKV_TESTS=ON -DCMAKE_INSTALL_PREFIX=/usr
cmake --build build -j"$(nproc)"
rm -f build/kalvinter_*.deb
(cd build && cpack -G DEB)
flock -w 900 /tmp/kv-program.lock tests/install/package_test.sh build/kalvinter_*.deb
