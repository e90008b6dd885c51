#!/usr/bin/env bash
# Zaps and stable PIDs: `kalvinter -ts` against the stand-in box (tools/boxsim) on the sample broadcast.
#   1. Zap time at service rates of about 0.4, 4 and 20 Mbit/s (boxsim plays the whole multiplex at
#      ZAP_MUX_RATES; Alpha to Delta are each about a fifth of it): ZAPS zaps by `boxctl zap next`
#      ZAP_GAP s apart, each from the PMT section read (the log's "setState st_waitforpmt =>
#      st_startstreaming") to the first byte of the new PMT at the client (livemeter).
#   2. Zap to first picture: zappicture runs ffmpeg as the client (libavformat and libavcodec, as
#      players decode; stablepids=1, without which ffmpeg stays on the first service's PIDs) and zaps
#      PICTURE_ZAPS times PICTURE_GAP s apart between the MPEG-2 services at the broadcast's own rate;
#      from the zap command (boxsim sends the CA PMT message as it takes it) to the first picture
#      decoded from the new service's packets. With the defaults and with `fastzap = 1`.
#   3. The PID rewrite's cost: CPU per streamed GB with stablepids=1 against the default at
#      STABLE_RATE Mbit/s, STABLE_ROUNDS rounds alternating, medians.
# Usage: bash bench/live/zap.sh [BUILD_DIR]   (writes its section of bench/results/live.md, from the
#        line "## Zaps, pictures and stable PIDs" to the end; RESULTS=- prints only)
# Settings: PARTS="zaptime picture stable" ZAPS=8 ZAP_GAP=3 ZAP_MUX_RATES="2.15 21.5 107.5"
#           PICTURE_ZAPS=20 PICTURE_GAP=3 STABLE_RATE=20 STABLE_ROUNDS=5 WINDOW=10 KEEP=1
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
parts=${PARTS:-zaptime picture stable}
zaps=${ZAPS:-8}
zap_gap=${ZAP_GAP:-3}
read -r -a mux_rates <<<"${ZAP_MUX_RATES:-2.15 21.5 107.5}"
picture_zaps=${PICTURE_ZAPS:-20}
picture_gap=${PICTURE_GAP:-3}
stable_rate=${STABLE_RATE:-20}
stable_rounds=${STABLE_ROUNDS:-5}
window=${WINDOW:-10}
results=${RESULTS:-$repo/bench/results/live.md}
program=$(realpath "$build/kalvinter")
tools=$build/tools/boxsim
bench_bin=$build/bench/live
preload=$tools/libboxdev.so
broadcast=$repo/samples/broadcast/broadcast.ts
# Each program run in a PID namespace of its own, out of reach of other instances on the machine.
isolated=$repo/tests/isolated.sh

cmake --build "$build" --target kalvinter boxsim boxdev boxctl livemeter zappicture -j2 >/dev/null
work=$(mktemp -d /tmp/zap-bench.XXXXXX)
box_pid=
cleanup() {
  if [[ -n $box_pid ]]; then kill "$box_pid" 2>/dev/null || true; wait "$box_pid" 2>/dev/null || true; fi
  if [[ ${KEEP:-0} == 1 ]]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

boxctl() { (cd "$tools" && ./boxctl --root "$box_root" "$@"); }
# start_box NAME RATE_MBIT|pcr: boxsim in its own root, playing Alpha first.
start_box() {
  box_root=$work/box-$1
  mkdir -p "$box_root/etc" "$box_root/tmp"
  # Without --rate boxsim plays at the broadcast's own PCR rate.
  local rate=()
  [[ $2 == pcr ]] || rate=(--rate "$(awk -v r="$2" 'BEGIN { printf "%d", r * 1000000 }')")
  (cd "$tools" && exec ./boxsim --root "$box_root" "${rate[@]}" --service Alpha "$broadcast" >"$box_root/boxsim.out" 2>&1) &
  box_pid=$!
  for _ in $(seq 100); do boxctl status >/dev/null 2>&1 && return; sleep 0.05; done
  echo "boxsim did not come up; see $box_root/boxsim.out" >&2
  exit 1
}
stop_box() { kill "$box_pid"; wait "$box_pid" 2>/dev/null || true; box_pid=; }
# configure LOG EXTRA: the program's configuration in the box's root.
configure() { printf 'logfile = %s\n%b\n' "$1" "${2:-}" >"$box_root/etc/kalvinter.conf"; }
meter() {
  (cd "$bench_bin" && "$isolated" ./livemeter "$@" --env "KALVINTER_ROOT=$box_root" --env "LD_PRELOAD=$preload" \
    --env TZ=UTC -- "$program" -ts)
}
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
highest() { sort -g | tail -n 1; }
load() { cut -d' ' -f1-3 /proc/loadavg; }

section=$work/section.md
{
  echo "## Zaps, pictures and stable PIDs"
  echo
  echo "Made by \`bash bench/live/zap.sh\` (PARTS='$parts'); $(date -u '+%Y-%m-%d %H:%M UTC'), commit $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown); load average $(load) at the start. The program runs with the default configuration apart from logfile and the keys named."
  echo
} >"$section"

if [[ " $parts " == *" zaptime "* ]]; then
  {
    echo "### Zap time by service rate"
    echo
    echo "From the PMT section read (\"setState st_waitforpmt => st_startstreaming\") to the first byte of the new PMT at the client, $zaps zaps by \`boxctl zap next\` $zap_gap s apart (milliseconds; the service rate is what the client got). Goal: at most 5 ms."
    echo
    echo "| boxsim Mbit/s | service Mbit/s | zaps | median ms | highest ms | every zap, ms |"
    echo "|---:|---:|---:|---:|---:|---|"
  } >>"$section"
  for rate in "${mux_rates[@]}"; do
    echo "zap time at $rate Mbit/s" >&2
    start_box "zap-$rate" "$rate"
    out=$work/zap-$rate
    configure "$out.log"
    meter --warmup 0 --seconds $(((zaps + 1) * zap_gap + 2)) >"$out" &
    meter_pid=$!
    for _ in $(seq 600); do grep -q '^pmt 1 ' "$out" 2>/dev/null && break; sleep 0.1; done
    for ((z = 1; z <= zaps; z++)); do sleep "$zap_gap"; boxctl zap next >/dev/null; done
    wait "$meter_pid"
    stop_box
    # The n-th PAT version at the client and the n-th section read in the log belong together.
    TZ=UTC awk '
      function tod(epoch,   parts) { split(epoch, parts, "."); return (parts[1] % 86400) + ("0." parts[2]) }
      function logtod(line,   t) { t = substr(line, 12, 15); return substr(t, 1, 2) * 3600 + substr(t, 4, 2) * 60 + substr(t, 7) }
      FILENAME == ARGV[1] && $1 == "pmt" { client[$2] = tod($4); next }
      FILENAME == ARGV[1] && $1 == "result" { for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == "mbps") mbps = kv[2] } next }
      FILENAME == ARGV[2] { m = $0; sub(/^[^\t]*\t/, "", m); if (m == "setState st_waitforpmt => st_startstreaming") section[++n] = logtod($0) }
      END { for (v = 2; v in client && v in section; v++) printf "%.2f\n", (client[v] - section[v]) * 1000 > "/dev/stderr"; print mbps }
    ' "$out" "$out.log" 2>"$out.ms" >"$out.mbps"
    printf '| %s | %.1f | %d | %.2f | %.2f | %s |\n' "$rate" "$(cat "$out.mbps")" "$(wc -l <"$out.ms")" \
      "$(median <"$out.ms")" "$(highest <"$out.ms")" "$(paste -sd' ' "$out.ms")" >>"$section"
  done
  echo >>"$section"
fi

if [[ " $parts " == *" picture "* ]]; then
  {
    echo "### Zap to first picture"
    echo
    echo "zappicture with ffmpeg as the client (\`-vf showinfo -f null\`, URL key stablepids=1), $picture_zaps zaps $picture_gap s apart through Bravo, Charlie, Delta and Alpha (MPEG-2, about 0.4 Mbit/s each; a picture every 40 ms, an I picture every 480 ms) at the broadcast's own rate: from the zap command to the first picture decoded from the new service's packets. Goal with fastzap: a median of at most 0.6 s."
    echo
    echo "| configuration | zaps with a picture | median s | worst s | every zap, s |"
    echo "|---|---:|---:|---:|---|"
  } >>"$section"
  for setting in "default:" "fastzap = 1:fastzap = 1"; do
    label=${setting%%:*}
    extra=${setting#*:}
    echo "zap to picture, $label" >&2
    start_box "picture-${label// /}" pcr
    out=$work/picture-${label// /}
    configure "$out.log" "$extra"
    (cd "$bench_bin" && "$isolated" ./zappicture --box-root "$box_root" --url /stablepids=1 --zaps "$picture_zaps" \
      --gap "$picture_gap" --services Bravo,Charlie,Delta,Alpha --env "KALVINTER_ROOT=$box_root" \
      --env "LD_PRELOAD=$preload" -- "$program" -ts) >"$out"
    stop_box
    awk '$1 == "zap" && $5 >= 0 { printf "%.3f\n", $5 / 1000 }' "$out" >"$out.s"
    printf '| %s | %d of %d | %.2f | %.2f | %s |\n' "$label" "$(wc -l <"$out.s")" "$picture_zaps" "$(median <"$out.s")" \
      "$(highest <"$out.s")" "$(awk '$1 == "zap" { printf "%s%s", (NR > 1) ? " " : "", ($5 < 0) ? "none" : sprintf("%.2f", $5 / 1000) }' "$out")" >>"$section"
  done
  echo >>"$section"
fi

if [[ " $parts " == *" stable "* ]]; then
  echo "stable PIDs' cost at $stable_rate Mbit/s" >&2
  start_box stable "$stable_rate"
  for ((r = 1; r <= stable_rounds; r++)); do
    order=("/" "/stablepids=1")
    ((r % 2)) || order=("/stablepids=1" "/")
    for url in "${order[@]}"; do
      key=default
      [[ $url == / ]] || key=stable
      configure "$work/stable-$key-$r.log"
      meter --url "$url" --warmup 2 --seconds "$window" | grep '^result' >>"$work/stable-$key"
    done
  done
  stop_box
  per_gb='{ b = $0; sub(/.* bytes=/, "", b); c = $0; sub(/.* cpu=/, "", c); if (b + 0 > 0) printf "%.3f\n", (c + 0) / (b + 0) * 1e9 }'
  d=$(awk "$per_gb" "$work/stable-default" | median)
  s=$(awk "$per_gb" "$work/stable-stable" | median)
  {
    echo "### The cost of the PID rewrite"
    echo
    echo "CPU per streamed GB at $stable_rate Mbit/s (boxsim, the whole multiplex; Alpha is about a fifth), $stable_rounds rounds of $window s alternating which goes first, medians. Goal: stablepids=1 at most 1.05 of the default."
    echo
    echo "| | default | stablepids=1 | ratio |"
    echo "|---|---:|---:|---:|"
    awk -v a="$d" -v b="$s" 'BEGIN { printf "| median CPU per streamed GB | %.3f s | %.3f s | %.2f |\n", a, b, (a > 0) ? b / a : 0 }'
    printf '| per round, default | %s | | |\n' "$(awk "$per_gb" "$work/stable-default" | paste -sd' ')"
    printf '| per round, stablepids=1 | | %s | |\n' "$(awk "$per_gb" "$work/stable-stable" | paste -sd' ')"
    echo
  } >>"$section"
fi

echo "load average $(load) at the end." >>"$section"
if [[ $results == - ]]; then
  cat "$section"
else
  # The section replaces its earlier self at the end of the file; everything before it stays.
  { sed '/^## Zaps, pictures and stable PIDs$/,$d' "$results"; cat "$section"; } >"$work/results.md"
  cp "$work/results.md" "$results"
  echo "wrote $results" >&2
fi
