#!/usr/bin/env bash
# Benchmark of boxsim's broadcast: plays the sample broadcast at a series of rates to one
# fast DVR reader (boxprobe, under the interposer, reading 94000 bytes at a time like the
# program) that takes every PID, and reports what arrived, the counters' continuity, the
# overflows (boxsim only ever drops at a DVR overflow, which the reader sees as EOVERFLOW),
# boxsim's clock restarts (a stall of more than 0.5 s) and the CPU boxsim used.
#   bench/boxsim/run.sh [BUILD_DIR] [SECONDS] [RATES_MBIT...]
# A rate written N+stalls is played with boxsim stopped for 0.1 s every 0.5 s (SIGSTOP), so
# that it catches up in large writes.
# Writes bench/results/boxsim.md. boxsim passes a rate when everything arrived (at least
# 99 % of the nominal rate, less the last stall's 0.1 s with stalls) in whole packets (no
# read that ended inside a packet), with no counter error, overflow, misaligned packet or
# clock restart.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$source_dir/build}" && pwd)
seconds=${2:-5}
shift $(( $# > 2 ? 2 : $# ))
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(100 400 800 1600 3200 50+stalls)
tools="$build/tools/boxsim"
stream="$source_dir/samples/broadcast/broadcast.ts"
result="$source_dir/bench/results/boxsim.md"

cmake --build "$build" --target boxsim boxdev boxprobe boxctl -j2 >/dev/null
root=$(mktemp -d /tmp/boxsimbench.XXXXXX)
box_pid=
stopper_pid=
cleanup() {
  [ -n "$stopper_pid" ] && kill "$stopper_pid" 2>/dev/null || true
  [ -n "$box_pid" ] && kill -CONT "$box_pid" 2>/dev/null && kill "$box_pid" 2>/dev/null && wait "$box_pid" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT

# Every PID of the sample broadcast, null packets included, so the reader gets all of it.
pids="0 17 4096 4097 4098 4099 257 258 259 513 514 515 769 770 771 1025 1026 1027 8191"
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
rows=()
for entry in "${rates[@]}"; do
  rate=${entry%+stalls}
  bps=$((rate * 1000000))
  (cd "$tools" && exec ./boxsim --root "$root" --rate "$bps" "$stream" 2>"$root/boxsim.err") &
  box_pid=$!
  for _ in $(seq 100); do (cd "$tools" && ./boxctl --root "$root" mark up >/dev/null 2>&1) && break; sleep 0.05; done

  # Paused while the filters are set, so the reader's set-up cannot overflow the DVR buffer.
  (cd "$tools" && ./boxctl --root "$root" pause >/dev/null)
  mkfifo "$root/to" "$root/from"
  (cd "$tools" && LD_PRELOAD="$tools/libboxdev.so" KALVINTER_ROOT="$root" exec ./boxprobe <"$root/to" >"$root/from") &
  probe_pid=$!
  exec 7>"$root/to" 8<"$root/from"
  ask() { echo "$1" >&7; read -r -t $((seconds + 20)) reply <&8; }
  ask "open dvr rdonly"; dvr=${reply#ok }
  for pid in $pids; do
    ask "open demux rdwr,nonblock"
    ask "ioctl ${reply#ok } 44 pes $pid 0 2 5 4"
  done
  start_ticks=$(ticks "$box_pid")
  echo "watch $dvr $seconds 94000" >&7
  (cd "$tools" && ./boxctl --root "$root" resume >/dev/null)
  if [ "$entry" != "$rate" ]; then
    (while sleep 0.4; do kill -STOP "$box_pid" || exit 0; sleep 0.1; kill -CONT "$box_pid" || exit 0; done) 2>/dev/null &
    stopper_pid=$!
  fi
  read -r -t $((seconds + 20)) watched <&8
  if [ -n "$stopper_pid" ]; then
    kill "$stopper_pid"; wait "$stopper_pid" 2>/dev/null || true; stopper_pid=
    kill -CONT "$box_pid"
  fi
  used_ticks=$(( $(ticks "$box_pid") - start_ticks ))
  status=$(cd "$tools" && ./boxctl --root "$root" status)
  echo quit >&7
  exec 7>&- 8<&-
  wait "$probe_pid" 2>/dev/null || true
  rm -f "$root/to" "$root/from"
  kill "$box_pid"; wait "$box_pid" 2>/dev/null || true; box_pid=

  field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$watched"; }
  mbps=$(field mbps); cc=$(field ccErrors); overflows=$(field overflows); misaligned=$(field misaligned)
  partial=$(field partial)
  restarts=$(sed -n 's/.*"clockRestarts":\([0-9]*\).*/\1/p' <<<"$status")
  cpu=$(awk -v t="$used_ticks" -v hz="$hz" -v s="$seconds" 'BEGIN{printf "%.0f", 100 * t / hz / s}')
  # With stalls, the last one may hold back up to 0.1 s of the stream when the watch ends.
  share=0.99
  [ "$entry" = "$rate" ] || share=$(awk -v s="$seconds" 'BEGIN{print 0.99 - 0.1 / s}')
  ok=$(awk -v m="$mbps" -v r="$rate" -v c="$cc" -v o="$overflows" -v x="$restarts" -v a="$misaligned" -v p="$partial" \
       -v share="$share" 'BEGIN{print (m >= share * r && c == 0 && o == 0 && x == 0 && a == 0 && p == 0) ? "yes" : "no"}')
  label=$rate
  [ "$entry" = "$rate" ] || label="$rate, boxsim stopped 0.1 s every 0.5 s"
  row="| $label | $mbps | $cc | $overflows | $misaligned | $partial | $restarts | $cpu % | $ok |"
  echo "$row"
  rows+=("$row")
done

{
  echo "# boxsim broadcast throughput"
  echo
  echo "Made by \`bench/boxsim/run.sh\` on $(date -u +%Y-%m-%d) ($(nproc) cores, $(uname -m), $(uname -r))."
  echo "The sample broadcast looped at each rate for $seconds s into one DVR reader (boxprobe"
  echo "under the interposer, 94000-byte reads after select) with PES filters on every PID;"
  echo "DVR buffer 1925120 bytes, 1 ms ticks. Mbit/s is what the reader received; partial counts"
  echo "the reads that did not end with a packet (the driver never returns one). Load average"
  echo "before the run: $load_before (other work on the machine shares its cores with boxsim and"
  echo "the reader). An overflow means the reader fell behind: boxsim drops nothing otherwise, and"
  echo "its clock restarts count the times boxsim itself fell more than 0.5 s behind. With stalls,"
  echo "boxsim is stopped (SIGSTOP) for 0.1 s every 0.5 s and catches up in large writes, and up to"
  echo "0.1 s of the stream may still be held back when the watch ends."
  echo
  echo "| nominal Mbit/s | received Mbit/s | CC errors | overflows | misaligned | partial reads | clock restarts | boxsim CPU | all delivered |"
  echo "|---|---|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
} >"$result"
echo "written to $result"
