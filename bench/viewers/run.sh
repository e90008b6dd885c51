#!/usr/bin/env bash
# Viewers' benchmark: one `kalvinter -ts` serving 1, 2, 4 and 8 viewers of one 20 Mbit/s
# multiplex of the stand-in box (tools/boxsim, the sample broadcast, service Alpha), with
# maxviewers = 8. viewermeter starts the servers as a super-server does, one after the other (the
# later ones hand their clients to the first and end), reads every stream as fast as it comes and
# measures the first server over a window:
#   1. its CPU per GB of the multiplex streamed (bytes to one viewer) and per GB sent in all, and
#      its CPU against that with one viewer (goal: at most 2.5 times with 4 viewers);
#   2. its peak RSS (VmHWM) with 8 viewers, less the resident pages of the preloaded stand-in
#      and the libraries only it needs, which the box does not have (goal: at most buffersize +
#      2 MB + 64 kB per viewer).
# ROUNDS rounds per count, alternating, medians.
#
# Usage: bash bench/viewers/run.sh [BUILD_DIR]   (writes bench/results/viewers.md)
#   ROUNDS=3  WARMUP=2  WINDOW=20  RATE=20  COUNTS="1 2 4 8"  RESULTS=bench/results/viewers.md (- prints)
# Each run is in a PID namespace of its own (tests/isolated.sh; needs root).
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
rounds=${ROUNDS:-3}
warmup=${WARMUP:-2}
window=${WINDOW:-20}
rate=${RATE:-20}
read -r -a counts <<<"${COUNTS:-1 2 4 8}"
results=${RESULTS:-$repo/bench/results/viewers.md}
buffersize=940000
program=$(realpath "$build/kalvinter")
tools=$build/tools/boxsim
meter=$build/bench/viewers
isolated=$repo/tests/isolated.sh

cmake --build "$build" --target kalvinter boxsim boxdev boxctl viewermeter -j2 >/dev/null
preload=$tools/libboxdev.so
preload_maps=$(comm -23 <(ldd "$preload" | awk '/=>/ { print $1 }' | sort) <(ldd "$program" | awk '/=>/ { print $1 }' | sort) | paste -sd, -)
preload_maps="libboxdev${preload_maps:+,$preload_maps}"

work=$(mktemp -d /tmp/viewers-bench.XXXXXX)
box_pid=
cleanup() {
  if [[ -n $box_pid ]]; then kill "$box_pid" 2>/dev/null || true; wait "$box_pid" 2>/dev/null || true; fi
  if [[ ${KEEP:-0} == 1 ]]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

box_root=$work/box
mkdir -p "$box_root/etc" "$box_root/tmp" "$box_root/run"
printf 'logfile = %s\nbuffersize = %s\nmaxviewers = 8\n' "$work/program.log" "$buffersize" >"$box_root/etc/kalvinter.conf"
(cd "$tools" && exec ./boxsim --root "$box_root" --rate "$((rate * 1000000))" --service Alpha \
  "$repo/samples/broadcast/broadcast.ts" >"$work/boxsim.out" 2>&1) &
box_pid=$!
for _ in $(seq 100); do (cd "$tools" && ./boxctl --root "$box_root" status >/dev/null 2>&1) && break; sleep 0.05; done

field() { sed -n "s/.* $1=\([-0-9.]*\).*/\1/p"; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

for ((r = 1; r <= rounds; r++)); do
  for n in "${counts[@]}"; do
    out=$work/run-$n-$r
    (cd "$meter" && "$isolated" ./viewermeter --viewers "$n" --warmup "$warmup" --seconds "$window" \
      --env "KALVINTER_ROOT=$box_root" --env "LD_PRELOAD=$preload" --preload-maps "$preload_maps" -- "$program" -ts) >"$out" 2>"$out.err" || true
    grep '^result' "$out" >>"$work/results-$n" || echo "round $r, $n viewers: no result" >&2
    printf '  round %d %d viewers: %s\n' "$r" "$n" "$(grep '^result' "$out" | cut -d' ' -f2-)" >&2
  done
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

cpu_one=$(field cpu <"$work/results-${counts[0]}" | median)
table="| viewers | MB/s to one viewer | process CPU (s per ${window} s) | CPU per GB to one viewer | CPU per GB sent in all | CPU against 1 viewer | peak RSS less the stand-in's (kB) | RSS goal (kB) |
|---|---|---|---|---|---|---|---|"
for n in "${counts[@]}"; do
  f=$work/results-$n
  bytes=$(field bytes <"$f" | median)
  all=$(field allBytes <"$f" | median)
  cpu=$(field cpu <"$f" | median)
  secs=$(field seconds <"$f" | median)
  hwm=$(awk '{ h = $0; sub(/.* hwmKb=/, "", h); p = $0; sub(/.* preloadKb=/, "", p); print (h + 0) - (p + 0) }' "$f" | median)
  goal=$(( (buffersize + 2 * 1024 * 1024 + 64 * 1024 * n) / 1024 ))
  table+=$'\n'$(awk -v n="$n" -v b="$bytes" -v a="$all" -v c="$cpu" -v s="$secs" -v one="$cpu_one" -v h="$hwm" -v g="$goal" -v w="$window" 'BEGIN {
    printf "| %d | %.2f | %.3f | %.3f s | %.3f s | %.2f | %d | %d |", n, b / s / 1e6, c / s * w, (b > 0 ? c / b * 1e9 : 0), (a > 0 ? c / a * 1e9 : 0), (one > 0 ? c / one : 0), h, g }')
done
misaligned=$(cat "$work"/results-* | field misaligned | awk '{ s += $1 } END { print s + 0 }')
statuses=$(cat "$work"/results-* | field status | sort -u | paste -sd, -)

report="# Viewers' benchmark

One live process serving several viewers of one ${rate} Mbit/s multiplex from the stand-in box
(service Alpha, maxviewers = 8, buffersize = ${buffersize}), $(date -u +%Y-%m-%d), ${rounds} rounds,
window ${window} s after ${warmup} s, medians. \`bash bench/viewers/run.sh\`.

The machine is shared with other builds and tests and was loaded (load average ${load_before} before,
${load_after} after): the CPU figures are noisy, and the ratios matter more than the seconds.

${table}

Goals: with 4 viewers the process's CPU at most 2.5 times that of one viewer; peak RSS with 8
viewers at most buffersize + 2 MB + 64 kB per viewer. Streams not in whole packets: ${misaligned};
exit statuses of the serving process: ${statuses}. Service Alpha is about a fifth of the multiplex.

Every round:

\`\`\`
$(cat "$work"/results-* )
\`\`\`
"
if [[ $results == - ]]; then echo "$report"; else echo "$report" >"$results"; echo "wrote $results" >&2; fi
