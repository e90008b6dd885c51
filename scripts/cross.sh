#!/usr/bin/env bash
# Builds for one of the box's processors with Debian's cross compiler into build-<target>/,
# runs the unit tests under qemu-user, then the smoke test (the cross-built program under a
# real super-server streams recordings to curl byte for byte), and makes the target's
# Debian package, build-<target>/kalvinter_<version>_<architecture>.deb.
# Usage: scripts/cross.sh powerpc|mips|arm
set -euo pipefail
cd "$(dirname "$0")/.."
target="${1:-}"
case "$target" in
  powerpc) triplet=powerpc-linux-gnu ;;
  mips) triplet=mips-linux-gnu ;;
  arm) triplet=arm-linux-gnueabihf ;;
  *) echo "usage: $0 powerpc|mips|arm" >&2; exit 2 ;;
esac
build="build-$target"
scripts/setup.sh "g++-$triplet" qemu-user
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchain-$target.cmake" -DKV_TESTS=ON -DCMAKE_INSTALL_PREFIX=/usr
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
rm -f "$build"/kalvinter_*.deb
(cd "$build" && cpack -G DEB)
dpkg-deb --field "$build"/kalvinter_*.deb Package Version Architecture
