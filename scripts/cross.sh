#!/usr/bin/env bash
# Builds the program for one of the boxes' CPUs into build-<cpu>/kalvinter with Debian's cross
# compiler, statically linked: the C and C++ libraries and libxcrypt inside, so that it runs on
# a box image whatever C library that carries. With --test it also builds the unit tests and
# runs them under qemu-user, with the smoke test (the program under a real super-server streams
# recordings to curl byte for byte). scripts/release.sh runs it for every CPU.
# Usage: scripts/cross.sh mipsel|arm|aarch64|powerpc|mips|x86_64 [--test]
#
# Fetched into build-deps/ (packages downloaded and unpacked, nothing installed): libxcrypt's
# static library for the CPU, Debian's libcrypt-dev of that architecture, or built with the cross
# compiler from Debian's source package of the same version where Debian 12 has no such
# architecture (powerpc, mips); the statically linked qemu-user, which also runs in an empty root; and for tests/box,
# OpenBSD's inetd (a classic super-server) and the statically linked busybox of a box image.
set -euo pipefail
cd "$(dirname "$0")/.."
cpu=${1:-}
with_tests=OFF
[[ "${2:-}" == --test ]] && with_tests=ON
case "$cpu" in
  mipsel) triplet=mipsel-linux-gnu debian=mipsel ;;
  arm) triplet=arm-linux-gnueabihf debian=armhf ;;
  aarch64) triplet=aarch64-linux-gnu debian=arm64 ;;
  powerpc) triplet=powerpc-linux-gnu debian= ;;
  mips) triplet=mips-linux-gnu debian= ;;
  x86_64) triplet=x86_64-linux-gnu debian=amd64 ;;
  *) echo "usage: $0 mipsel|arm|aarch64|powerpc|mips|x86_64 [--test]" >&2; exit 2 ;;
esac
deps=$PWD/build-deps
crypt=$deps/crypt-$cpu
qemu=$deps/qemu
build=build-$cpu
compiler=g++-$triplet
[[ "$(dpkg-architecture -qDEB_BUILD_GNU_TYPE)" == "$triplet" ]] && compiler=g++
# The tools of scripts/release.sh and of tests/box (OpenBSD's inetd is fetched below, these
# are its libraries).
scripts/setup.sh "$compiler" autoconf automake libtool pkgconf file libarchive-tools \
  libbsd0 libevent-2.1-7 libsystemd0 libtirpc3 libwrap0
mkdir -p "$deps"

# apt-get download writes into the current folder as the user _apt, so the folder is one it reaches.
download() {
  local into
  into=$(mktemp -d /tmp/kvdeps.XXXXXX)
  chmod 755 "$into"
  (cd "$into" && apt-get download -q "$1" >/dev/null)
  echo "$into"/*.deb
}

if [[ ! -x "$qemu/qemu-x86_64-static" ]]; then
  deb=$(download qemu-user-static)
  mkdir -p "$qemu"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$qemu" --strip-components=3 \
    ./usr/bin/qemu-mipsel-static ./usr/bin/qemu-arm-static ./usr/bin/qemu-aarch64-static \
    ./usr/bin/qemu-ppc-static ./usr/bin/qemu-mips-static ./usr/bin/qemu-x86_64-static
  rm -rf "$(dirname "$deb")"
fi

if [[ ! -x "$deps/inetd/inetd" ]]; then
  deb=$(download openbsd-inetd)
  mkdir -p "$deps/inetd"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$deps/inetd" --strip-components=3 ./usr/sbin/inetd
  rm -rf "$(dirname "$deb")"
fi

if [[ ! -x "$deps/busybox/busybox" ]]; then
  deb=$(download busybox-static)
  mkdir -p "$deps/busybox"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$deps/busybox" --strip-components=2 ./bin/busybox
  rm -rf "$(dirname "$deb")"
fi

if [[ ! -f "$crypt/lib/libcrypt.a" ]]; then
  rm -rf "$crypt" && mkdir -p "$crypt/include" "$crypt/lib"
  if [[ -n "$debian" ]]; then
    if ! { dpkg --print-architecture && dpkg --print-foreign-architectures; } | grep -qx "$debian"; then
      dpkg --add-architecture "$debian"
      apt-get update -qq
    fi
    deb=$(download "libcrypt-dev:$debian")
    dpkg-deb -x "$deb" "$crypt/unpacked"
    cp "$crypt/unpacked/usr/include/crypt.h" "$crypt/include/"
    cp "$crypt/unpacked/usr/lib/$triplet/libcrypt.a" "$crypt/lib/"
    rm -rf "$(dirname "$deb")" "$crypt/unpacked"
  else
    # Debian's libxcrypt-source lacks the build's own scripts; the source package has them. It
    # is fetched with a list of sources of its own, from the mirror this machine uses.
    source=$deps/libxcrypt-source
    if [[ ! -x "$source/tree/configure" ]]; then
      rm -rf "$source" && mkdir -p "$source/lists/partial" "$source/cache/archives/partial"
      chmod -R 755 "$source"
      mirror=$(sed -n 's/^URIs: //p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n 1)
      [[ -n "$mirror" ]] || mirror=$(awk '$1 == "deb" { print $2; exit }' /etc/apt/sources.list)
      echo "deb-src $mirror $(. /etc/os-release && echo "$VERSION_CODENAME") main" >"$source/sources.list"
      apt_source=(-o Dir::Etc::SourceList="$source/sources.list" -o Dir::Etc::SourceParts=/dev/null
        -o Dir::State::Lists="$source/lists" -o Dir::Cache="$source/cache")
      apt-get -qq "${apt_source[@]}" update
      (cd "$source" && apt-get -qq "${apt_source[@]}" source --download-only libxcrypt &&
        rm -rf tree && dpkg-source -x --no-check libxcrypt_*.dsc tree >/dev/null && cd tree && ./autogen.sh >/dev/null 2>&1)
    fi
    rm -rf "$crypt/build" && mkdir -p "$crypt/build"
    (cd "$crypt/build" &&
      "$source/tree/configure" -q --host="$triplet" --disable-werror --disable-shared --enable-static \
        --disable-xcrypt-compat-files --enable-obsolete-api=no --prefix=/ &&
      make -s -j"$(nproc)" >/dev/null && make -s install DESTDIR="$crypt/installed" >/dev/null)
    cp "$crypt/installed/include/crypt.h" "$crypt/include/"
    cp "$crypt/installed/lib/libcrypt.a" "$crypt/lib/"
    rm -rf "$crypt/build" "$crypt/installed"
  fi
fi

# Optimised as the PC's build, without its debugging information: the box's binary is stripped,
# and compiling it is a good part of the time that six CPUs' builds take.
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE="cmake/toolchain-$cpu.cmake" -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DKV_STATIC=ON -DKV_CRYPT_DIR="$crypt" -DKV_QEMU_DIR="$qemu" -DKV_TESTS="$with_tests"
if [[ "$with_tests" == ON ]]; then
  cmake --build "$build" -j"$(nproc)"
  ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
else
  cmake --build "$build" -j"$(nproc)" --target kalvinter kalvinter_man
fi
