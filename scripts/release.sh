#!/usr/bin/env bash
# Makes what goes onto the boxes, in release/: for every box CPU the statically linked, stripped
# program kalvinter-<version>-<cpu>, its opkg package kalvinter_<version>_<feed architecture>.ipk
# (the program, the man page, /etc/kalvinter.conf as a conffile and the inetd lines), and
# SHA256SUMS over all of them. Each CPU is built by scripts/cross.sh into build-<cpu>/.
# With --test, the unit tests and the smoke test of every cross-built CPU run under qemu-user,
# and every package, unpacked as opkg unpacks it, serves in an otherwise empty root
# (tests/box/empty_root.sh); and the README's "On the box" is followed on an x86_64 box
# (tests/box/readme_test.sh). CPUs named after the option limit the run to them.
# Usage: scripts/release.sh [--test] [mipsel arm aarch64 powerpc mips x86_64]
set -euo pipefail
cd "$(dirname "$0")/.."
with_tests=
if [[ "${1:-}" == --test ]]; then
  with_tests=--test
  shift
fi
cpus=("$@")
if ((${#cpus[@]} == 0)); then
  cpus=(mipsel arm aarch64 powerpc mips x86_64)
  rm -rf release
fi

# The architecture each CPU's package names: the one that box image feeds (OpenEmbedded's
# package architectures) list for that CPU in `opkg print-architecture`.
declare -A feed=([mipsel]=mips32el [arm]=armv7ahf [aarch64]=aarch64 [powerpc]=powerpc [mips]=mips32
  [x86_64]=x86_64)

version=$(sed -n 's/^project(kalvinter_server VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
# Packed with the last commit's time and root as owner, so the same source makes the same files.
epoch=$(git log -1 --format=%ct 2>/dev/null || echo 0)

pack() {
  tar -C "$1" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" -cf - . | gzip -9n >"$2"
}

# An .ipk as opkg-build makes it: an ar archive of debian-binary, control.tar.gz, data.tar.gz.
make_ipk() {
  local stage=$1 architecture=$2 ipk=$3 work
  work=$(mktemp -d)
  mkdir "$work/control"
  sed -e "s/@VERSION@/$version/" -e "s/@ARCHITECTURE@/$architecture/" dist/opkg/control.in >"$work/control/control"
  cp dist/opkg/conffiles "$work/control/"
  pack "$work/control" "$work/control.tar.gz"
  pack "$stage" "$work/data.tar.gz"
  echo 2.0 >"$work/debian-binary"
  rm -f "$ipk"
  (cd "$work" && ar rcD "$ipk" debian-binary control.tar.gz data.tar.gz)
  rm -rf "$work"
}

mkdir -p release
for cpu in "${cpus[@]}"; do
  [[ -n "${feed[$cpu]:-}" ]] || { echo "unknown CPU $cpu" >&2; exit 2; }
  # x86_64's tests run natively in scripts/test.sh; its release build is the program alone.
  if [[ "$cpu" == x86_64 ]]; then scripts/cross.sh "$cpu"; else scripts/cross.sh "$cpu" $with_tests; fi
  stage=build-$cpu/box-stage
  rm -rf "$stage"
  DESTDIR=$PWD/$stage cmake --install "build-$cpu" --component box --strip
  binary=release/kalvinter-$version-$cpu
  ipk=release/kalvinter_${version}_${feed[$cpu]}.ipk
  cp "$stage/usr/bin/kalvinter" "$binary"
  make_ipk "$PWD/$stage" "${feed[$cpu]}" "$PWD/$ipk"
  file "$binary"
  if [[ -n "$with_tests" ]]; then
    tests/isolated.sh tests/box/empty_root.sh "$ipk" "$cpu" build-deps
  fi
done
if [[ -n "$with_tests" && " ${cpus[*]} " == *" x86_64 "* ]]; then
  tests/isolated.sh unshare --net tests/box/readme_test.sh "release/kalvinter_${version}_x86_64.ipk" build-deps
fi
(cd release && sha256sum kalvinter-"$version"-* kalvinter_"$version"_*.ipk >SHA256SUMS)
ls -l release
