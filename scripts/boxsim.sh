#!/usr/bin/env bash
# Sets up, builds and runs the stand-in box on the sample broadcast, in the root
# ${BOX_ROOT:-/tmp/box}, until Ctrl-C. Programs started with KALVINTER_ROOT set to that root
# and build/tools/boxsim/libboxdev.so preloaded see its devices and its CA daemon.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
root="${BOX_ROOT:-/tmp/box}"
scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target boxsim boxctl boxdev kalvinter
mkdir -p "$root/etc" "$root/tmp"
[ -f "$root/etc/kalvinter.conf" ] || echo "logfile = $root/log" > "$root/etc/kalvinter.conf"
echo "Stand-in box in $root; control it with: (cd $top/build/tools/boxsim && ./boxctl --root $root status)"
# Started from its own folder by a relative name: the program ends processes whose first
# command-line word contains its name, and a checkout may sit in a folder so named.
cd build/tools/boxsim
exec ./boxsim --root "$root" "$top/samples/broadcast/broadcast.ts"
