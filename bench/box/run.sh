#!/usr/bin/env bash
# The box files' figures, written to bench/results/box.md: each release binary's size (goal: at
# most 1.5 MB), the oldest kernel it is made for (the static C library's floor, from its ELF
# note; glibc 2.36 no longer checks it at start, so below it calls may fail), and the peak resident memory
# of one process streaming the broadcast capture to curl through systemd-socket-activate: under
# qemu-user for each box CPU (the emulator's own memory and translated code included), natively
# for x86_64. Needs scripts/release.sh to have run (release/, build-deps/). Run it in a PID
# namespace of its own, as the tests are (tests/isolated.sh bench/box/run.sh): the program
# ends every other instance it sees.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tests/install/serving.sh
out=bench/results/box.md
version=$(sed -n 's/^project(kalvinter_server VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
declare -A qemu_of=([mipsel]=qemu-mipsel [arm]=qemu-arm [aarch64]=qemu-aarch64 [powerpc]=qemu-ppc [mips]=qemu-mips
  [x86_64]=qemu-x86_64)
work=$(mktemp -d /tmp/kvboxbench.XXXXXX)
trap 'stop_server; rm -rf "$work"' EXIT
mkdir -p "$work/etc"
: >"$work/etc/kalvinter.conf"
broadcast=samples/broadcast/broadcast.ts

# Peak RSS in kB of one process serving the capture, the largest of three.
peak_rss() {
  local best=0 rss
  command=("$@")
  for _ in 1 2 3; do
    start_one() {
      (cd samples/broadcast && KALVINTER_ROOT="$work" exec systemd-socket-activate -E KALVINTER_ROOT --inetd -a \
        -l "127.0.0.1:$1" /usr/bin/time -f %M -o "$work/rss" "${command[@]}" 2>>"$work/server.log") &
      server_pid=$!
    }
    serve_on_free_port start_one >/dev/null
    fetch_same "http://127.0.0.1:$port/broadcast.ts" "$broadcast" >/dev/null
    for _ in $(seq 100); do [[ -s "$work/rss" ]] && break; sleep 0.1; done
    stop_server
    rss=$(tail -n 1 "$work/rss")
    rm -f "$work/rss"
    ((rss > best)) && best=$rss
  done
  echo "$best"
}

{
  echo "# The box files"
  echo
  echo "Made by \`tests/isolated.sh bench/box/run.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git rev-parse --short HEAD)"
  echo "($(nproc) cores, $(uname -m), kernel $(uname -r), load average $(cut -d' ' -f1-3 /proc/loadavg) at the start), from"
  echo "\`scripts/release.sh\`: statically linked with Debian 12's glibc 2.36, libstdc++ of GCC 12 and libxcrypt"
  echo "4.4.33, stripped. Peak RSS: one process streaming the broadcast capture ($(stat -c %s "$broadcast") bytes) to curl"
  echo "on loopback, the largest of three runs, by GNU time; under qemu-user it is the emulator's process,"
  echo "which holds qemu's own memory and the translated code beside the program's."
  echo
  echo "| CPU | file | size (bytes) | goal <= 1.5 MB | oldest kernel | peak RSS | start alone |"
  echo "|---|---|---|---|---|---|---|"
  for cpu in mipsel arm aarch64 powerpc mips x86_64; do
    binary=release/kalvinter-$version-$cpu
    [[ -f "$binary" ]] || continue
    size=$(stat -c %s "$binary")
    goal=met
    ((size <= 1500000)) || goal=missed
    floor=$(file -b "$binary" | grep -oE 'GNU/Linux [0-9.]+' | cut -d' ' -f2)
    qemu=build-deps/qemu/${qemu_of[$cpu]}-static
    if [[ "$cpu" == x86_64 ]]; then
      rss="$(peak_rss "$PWD/$binary" -tsfile) kB natively"
      alone=$({ /usr/bin/time -f %M "$binary" || true; } 2>&1 >/dev/null | tail -n 1)
    else
      rss="$(peak_rss "$PWD/$qemu" "$PWD/$binary" -tsfile) kB"
      alone=$({ /usr/bin/time -f %M "$qemu" "$binary" || true; } 2>&1 >/dev/null | tail -n 1)
    fi
    echo "| $cpu | \`$(basename "$binary")\` | $size | $goal | $floor | $rss | $alone kB |"
  done
  echo
  echo "\"start alone\": the same process started without an argument (it prints how to call it and"
  echo "ends): the floor of the emulator and the program before any stream."
} >"$out"
cat "$out"
