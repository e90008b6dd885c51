#!/usr/bin/env bash
# Live-mode benchmark: `kalvinter -ts` against the stand-in box (tools/boxsim) on the sample
# broadcast, service Alpha. Every server is started by livemeter as a super-server starts it (a
# loopback connection on fd 0 and fd 1, libboxdev.so preloaded) and read by it as fast as it comes;
# livemeter measures the server over a window from its CPU clock and /proc.
#   1. CPU per streamed GB and wake-ups per second (voluntary context switches) at each of RATES
#      (boxsim --rate, the whole multiplex; the service is about a quarter of it): the program
#      against the naive relay (relay.cpp: the same filters, blocking DVR reads of 7 packets, each
#      written at once), alternating, ROUNDS rounds, medians. Once more at each of THIN_RATES with
#      the PMT thinned to 1 packet in 100 (psithin), to show what the PMT's repetition rate costs.
#   2. Lossless ceiling: the program at each of CEILING_RATES in turn; a rate is lossless when the
#      client saw no continuity error and neither the log ("buffer overflow", "demux overflow") nor
#      boxsim (DVR overflow, clock restart) shows a loss. A failed rate is tried once more; the
#      series stops at a rate that fails twice.
#   3. Zap time: ZAPS zaps ZAP_GAP s apart at ZAP_RATE, the default delayafterzap; for each, the
#      time from the CA PMT message (boxsim's record) to the first byte of the new PMT at the
#      client, less the after-zap delay and the wait for the PMT section (the program's log: the
#      section filter's start to the section's arrival), with the steps in between.
#   4. Peak RSS of the program (VmHWM) over all its runs, also without the pages of the preloaded
#      interposer and the libraries only it needs (the box has no interposer).
#   5. System calls and context switches per streamed GB at each of RATES, program and relay,
#      COUNT_ROUNDS rounds each under perf stat (the software tracepoint raw_syscalls:sys_enter,
#      per second), counted over the measuring window: figures the machine's load does not move.
#
# Usage: bash bench/live/run.sh [BUILD_DIR]      (after the build; writes bench/results/live.md,
#        keeping the hand-written part of it from the line "## Analysis" on)
# Settings through the environment:
#   PARTS="cpu ceiling zap count"  ROUNDS=5  COUNT_ROUNDS=2  WARMUP=2  WINDOW=10 (seconds measured
#   per run)  RATES="20 200"  THIN_RATES=200 (empty: none)
#   CEILING_RATES="100 200 300 400 500 600 700 800 1000"
#   CPU_GOALS="20:0.4 200:0.6" (program / relay, CPU per streamed GB, by rate; rates not named: 0.6)
#   ZAPS=8  ZAP_GAP=3  ZAP_RATE=20  BUFFERSIZE=940000  RESULTS=bench/results/live.md (- prints only)
#   CONFIG_EXTRA='so_sndbuf = 212992'  more lines for the program's configuration (trials; \n
#                                      separates lines)
#   PROGRAM=BUILD_DIR/kalvinter  the program measured (a scratch build, for trials)
#   KEEP=1 keeps the temporary folder (logs, boxsim records, livemeter output)
#
# Each program run is started in a PID namespace of its own (tests/isolated.sh; needs root), where
# it sees no other instance on the machine and none sees it. No process started here has the
# program's name in its first command-line word: boxsim, boxctl, livemeter and relay start from
# their own folders by bare name.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
parts=${PARTS:-cpu ceiling zap count}
rounds=${ROUNDS:-5}
count_rounds=${COUNT_ROUNDS:-2}
cpu_goals=${CPU_GOALS:-20:0.4 200:0.6}
wake_goal=0.2
ceiling_goal=800
zap_goal=5
warmup=${WARMUP:-2}
window=${WINDOW:-10}
read -r -a rates <<<"${RATES:-20 200}"
read -r -a thin_rates <<<"${THIN_RATES-200}"
read -r -a ceiling_rates <<<"${CEILING_RATES:-100 200 300 400 500 600 700 800 1000}"
zaps=${ZAPS:-8}
zap_gap=${ZAP_GAP:-3}
zap_rate=${ZAP_RATE:-20}
buffersize=${BUFFERSIZE:-940000}
results=${RESULTS:-$repo/bench/results/live.md}
delay_after_zap=1200000  # the program's default, which this benchmark leaves in place
program=$(realpath "${PROGRAM:-$build/kalvinter}")
tools=$build/tools/boxsim
bench_bin=$build/bench/live
preload=$tools/libboxdev.so
broadcast=$repo/samples/broadcast/broadcast.ts
isolated=$repo/tests/isolated.sh
# Service Alpha: PMT on 0x1000, video 0x101 (also the PCR), audio 0x102 and 0x103.
relay_pids=(0x1000 0x101 0x102 0x103)

cmake --build "$build" --target kalvinter boxsim boxdev boxctl relay livemeter psithin -j2 >/dev/null
for tool in unshare ldd comm; do command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }; done
if [[ " $parts " == *" count "* ]] && ! perf stat -e raw_syscalls:sys_enter,context-switches true >/dev/null 2>&1; then
  echo "no system call counts: perf cannot count the tracepoint raw_syscalls:sys_enter here" >&2
  parts=${parts//count/}
fi

# The mappings that only the interposer brings into the program: itself and the libraries the
# program does not link (livemeter subtracts their resident pages for the box's figure).
preload_maps=$(comm -23 <(ldd "$preload" | awk '/=>/ { print $1 }' | sort) <(ldd "$program" | awk '/=>/ { print $1 }' | sort) | paste -sd, -)
preload_maps="libboxdev${preload_maps:+,$preload_maps}"

work=$(mktemp -d /tmp/live-bench.XXXXXX)
box_pid=
cleanup() {
  if [[ -n $box_pid ]]; then kill "$box_pid" 2>/dev/null || true; wait "$box_pid" 2>/dev/null || true; fi
  if [[ ${KEEP:-0} == 1 ]]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

boxctl() { (cd "$tools" && ./boxctl --root "$box_root" "$@"); }

# start_box NAME RATE_MBIT BROADCAST: boxsim in its own root, playing Alpha.
start_box() {
  box_root=$work/box-$1
  mkdir -p "$box_root/etc" "$box_root/tmp"
  (cd "$tools" && exec ./boxsim --root "$box_root" --rate "$(($2 * 1000000))" --service Alpha "$3" \
    >"$box_root/boxsim.out" 2>&1) &
  box_pid=$!
  for _ in $(seq 100); do boxctl status >/dev/null 2>&1 && return; sleep 0.05; done
  echo "boxsim did not come up; see $box_root/boxsim.out" >&2
  exit 1
}
stop_box() {
  kill "$box_pid"
  wait "$box_pid" 2>/dev/null || true
  box_pid=
}

# Put before the server's command line: the count part runs the servers under perf.
server_prefix=()

# meter_program LOG [livemeter options...]: one connection to the program, isolated; its
# log goes to LOG. Prints livemeter's output.
meter_program() {
  local log=$1
  shift
  printf 'logfile = %s\nbuffersize = %s\n%b\n' "$log" "$buffersize" "${CONFIG_EXTRA:-}" >"$box_root/etc/kalvinter.conf"
  (cd "$bench_bin" && "$isolated" ./livemeter "$@" --env "KALVINTER_ROOT=$box_root" --env "LD_PRELOAD=$preload" \
    --env TZ=UTC --preload-maps "$preload_maps" -- "${server_prefix[@]}" "$program" -ts)
}
meter_relay() {
  (cd "$bench_bin" && ./livemeter "$@" --env "KALVINTER_ROOT=$box_root" --env "LD_PRELOAD=$preload" \
    --preload-maps "$preload_maps" -- "${server_prefix[@]}" ./relay "${relay_pids[@]}")
}

field() { sed -n "s/.* $1=\([-0-9.]*\).*/\1/p"; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
busy_jiffies() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8, $2 + $3 + $4 + $5 + $6 + $7 + $8 }' /proc/stat; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
# "load L1 L2 L3 -> L1 L2 L3, machine busy N %" over a series begun with series_begin.
series_begin() { series_load=$(load); read -r series_busy series_total <<<"$(busy_jiffies)"; }
series_end() {
  local busy total
  read -r busy total <<<"$(busy_jiffies)"
  echo "load average $series_load before, $(load) after; all cores busy $(awk -v b=$((busy - series_busy)) -v t=$((total - series_total)) 'BEGIN { printf "%.0f", 100 * b / t }') % during the series (its own processes included)"
}
log_losses() { grep -c -e 'buffer overflow' -e 'demux overflow' "$1" 2>/dev/null || true; }
box_overflows() { grep '"event":"overflow"' "$box_root/run/boxsim/requests.jsonl" 2>/dev/null | grep -c '"device":"dvr"' || true; }
clock_restarts() { boxctl status | sed -n 's/.*"clockRestarts":\([0-9]*\).*/\1/p'; }

all_program_results=$work/program-results

# ---- 1. CPU per streamed GB ------------------------------------------------------------------
# cpu_series KEY LABEL RATE BROADCAST: ROUNDS rounds of both sides; KEY names its files.
cpu_series() {
  local key=$1 label=$2 rate=$3 stream=$4 r side out
  start_box "cpu-$key" "$rate" "$stream"
  series_begin
  for ((r = 1; r <= rounds; r++)); do
    local order=(program relay)
    ((r % 2)) || order=(relay program)
    for side in "${order[@]}"; do
      out=$work/cpu-$key-$side-$r
      if [[ $side == program ]]; then
        meter_program "$out.log" --warmup "$warmup" --seconds "$window" >"$out" 2>"$out.err"
        echo "losses=$(log_losses "$out.log") $(grep '^result' "$out")" >>"$all_program_results"
      else
        meter_relay --warmup "$warmup" --seconds "$window" >"$out" 2>"$out.err"
      fi
      grep '^result' "$out" >>"$work/cpu-$key-$side"
      printf '  %-12s round %d %-7s %s\n' "$label" "$r" "$side" "$(grep '^result' "$out" | cut -d' ' -f2-9)" >&2
    done
  done
  local where
  where=$(series_end)
  local overflows restarts
  overflows=$(box_overflows)
  restarts=$(clock_restarts)
  stop_box
  local per_gb='{ b = $0; sub(/.* bytes=/, "", b); c = $0; sub(/.* cpu=/, "", c); if (b + 0 > 0) print (c + 0) / (b + 0) * 1e9 }'
  local wake='{ v = $0; sub(/.* voluntary=/, "", v); s = $0; sub(/.* seconds=/, "", s); print (v + 0) / (s + 0) }'
  local invol='{ v = $0; sub(/.* involuntary=/, "", v); s = $0; sub(/.* seconds=/, "", s); print (v + 0) / (s + 0) }'
  local p=$work/cpu-$key-program q=$work/cpu-$key-relay
  local cp cq lp lq wp wq ip iq mp mq ep eq lost
  cp=$(awk "$per_gb" "$p" | median); cq=$(awk "$per_gb" "$q" | median)
  lp=$(awk "$per_gb" "$p" | sort -g | head -n 1); lq=$(awk "$per_gb" "$q" | sort -g | head -n 1)
  wp=$(awk "$wake" "$p" | median); wq=$(awk "$wake" "$q" | median)
  ip=$(awk "$invol" "$p" | median); iq=$(awk "$invol" "$q" | median)
  mp=$(field mbps <"$p" | median); mq=$(field mbps <"$q" | median)
  ep=$(field ccErrors <"$p" | awk '{ s += $1 } END { print s + 0 }'); eq=$(field ccErrors <"$q" | awk '{ s += $1 } END { print s + 0 }')
  lost=$(cat "$work/cpu-$key-program-"*.log | grep -c -e 'buffer overflow' -e 'demux overflow' || true)
  local ratio lowest_ratio wake_ratio
  ratio=$(awk -v a="$cp" -v b="$cq" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')
  lowest_ratio=$(awk -v a="$lp" -v b="$lq" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')
  wake_ratio=$(awk -v a="$wp" -v b="$wq" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$key" "$label" "$ratio" "$lowest_ratio" "$wake_ratio" "$where" >>"$work/cpu-ratios"
  {
    echo "### $label"
    echo
    echo "$where; DVR overflows recorded by boxsim: $overflows, its clock restarts: $restarts; overflow lines in the program's logs: $lost."
    echo
    echo "| | program (-ts) | naive relay | program / relay |"
    echo "|---|---:|---:|---:|"
    awk -v a="$cp" -v b="$cq" 'BEGIN { printf "| median CPU per streamed GB | %.3f s | %.3f s | %.2f |\n", a, b, (b > 0) ? a / b : 0 }'
    awk -v a="$lp" -v b="$lq" 'BEGIN { printf "| lowest CPU per streamed GB | %.3f s | %.3f s | %.2f |\n", a, b, (b > 0) ? a / b : 0 }'
    awk -v a="$wp" -v b="$wq" 'BEGIN { printf "| median wake-ups per second (voluntary switches) | %.0f | %.0f | %.2f |\n", a, b, (b > 0) ? a / b : 0 }'
    awk -v a="$ip" -v b="$iq" 'BEGIN { printf "| median involuntary switches per second | %.0f | %.0f | |\n", a, b }'
    awk -v a="$mp" -v b="$mq" 'BEGIN { printf "| median streamed rate | %.1f Mbit/s | %.1f Mbit/s | |\n", a, b }'
    echo "| continuity errors at the client, all rounds | $ep | $eq | |"
    echo
    echo "Per round, CPU seconds per streamed GB (program, relay):"
    for ((r = 1; r <= rounds; r++)); do
      printf '%s' "$r: "
      awk "$per_gb" "$work/cpu-$key-program-$r" "$work/cpu-$key-relay-$r" | awk '{ printf "%s%.3f", (NR > 1) ? ", " : "", $1 } END { print "" }'
    done | paste -sd';' - | sed 's/;/; /g'
    echo
  } >>"$work/cpu.md"
}

if [[ " $parts " == *" cpu "* ]]; then
  for rate in "${rates[@]}"; do
    echo "CPU series at $rate Mbit/s" >&2
    cpu_series "$rate" "$rate Mbit/s" "$rate" "$broadcast"
  done
  ((${#thin_rates[@]} == 0)) || (cd "$bench_bin" && ./psithin 100 "$broadcast" "$work/thin.ts" "${relay_pids[0]}")
  for rate in "${thin_rates[@]}"; do
    echo "CPU series at $rate Mbit/s, PMT thinned" >&2
    cpu_series "$rate-thin" "$rate Mbit/s, PMT thinned to 1 in 100" "$rate" "$work/thin.ts"
  done
fi

# ---- 2. Lossless ceiling ---------------------------------------------------------------------
ceiling=none
if [[ " $parts " == *" ceiling "* ]]; then
  series_begin
  for rate in "${ceiling_rates[@]}"; do
    passed=no
    for try in 1 2; do
      echo "ceiling: $rate Mbit/s, try $try" >&2
      start_box "ceiling-$rate-$try" "$rate" "$broadcast"
      out=$work/ceiling-$rate-$try
      meter_program "$out.log" --warmup "$warmup" --seconds "$window" >"$out"
      restarts=$(clock_restarts)
      overflows=$(box_overflows)
      stop_box
      line=$(grep '^result' "$out")
      echo "losses=$(log_losses "$out.log") $line" >>"$all_program_results"
      cc=$(field ccErrors <<<" $line"); misaligned=$(field misaligned <<<" $line"); ended=$(field ended <<<" $line")
      lost=$(log_losses "$out.log")
      ok=$(awk -v c="$cc" -v m="$misaligned" -v e="$ended" -v l="$lost" -v o="$overflows" -v x="$restarts" \
        'BEGIN { print (c == 0 && m == 0 && e == 0 && l == 0 && o == 0 && x == 0) ? "yes" : "no" }')
      awk -v r="$rate" -v t="$try" -v line=" $line" -v l="$lost" -v o="$overflows" -v x="$restarts" -v ok="$ok" 'BEGIN {
        n = split(line, f, " "); for (i = 1; i <= n; i++) { split(f[i], kv, "="); v[kv[1]] = kv[2] }
        printf "| %d | %d | %.1f | %d | %d | %d | %d | %.0f %% | %.0f | %s |\n", r, t, v["mbps"], v["ccErrors"], l, o, x,
          100 * v["cpu"] / v["seconds"], v["voluntary"] / v["seconds"], ok }' >>"$work/ceiling.md"
      if [[ $ok == yes ]]; then passed=yes; break; fi
    done
    [[ $passed == yes ]] || break
    ceiling=$rate
  done
  ceiling_where=$(series_end)
fi

# ---- 3. Zap time -----------------------------------------------------------------------------
if [[ " $parts " == *" zap "* ]]; then
  echo "zap series at $zap_rate Mbit/s" >&2
  start_box zap "$zap_rate" "$broadcast"
  series_begin
  out=$work/zap
  meter_program "$out.log" --warmup 0 --seconds $(((zaps + 1) * zap_gap + 2)) >"$out" &
  meter=$!
  for _ in $(seq 6000); do grep -q '^pmt 1 ' "$out" 2>/dev/null && break; sleep 0.1; done
  for ((z = 1; z <= zaps; z++)); do
    sleep "$zap_gap"
    boxctl zap next >/dev/null
  done
  wait "$meter"
  grep '^result' "$out" | sed 's/^/losses=0 /' >>"$all_program_results"
  zap_where=$(series_end)
  # Times of day in seconds (the program logs in UTC here; boxsim and livemeter give epoch
  # seconds): the n-th CA message, the n-th PAT version and the n-th zap in the log belong together.
  TZ=UTC awk -v delay="$delay_after_zap" '
    function tod(epoch,   parts) { split(epoch, parts, "."); return (parts[1] % 86400) + ("0." parts[2]) }
    function logtod(line,   t) { t = substr(line, 12, 15); return substr(t, 1, 2) * 3600 + substr(t, 4, 2) * 60 + substr(t, 7) }
    function d(a, b,   x) { x = a - b; if (x < -43200) x += 86400; if (x > 43200) x -= 86400; return x * 1000 }
    FILENAME == ARGV[1] && $1 == "pmt" { client[$2] = tod($4); pid[$2] = $3; next }
    FILENAME == ARGV[2] && /"event":"ca-send"/ { t = $0; sub(/.*"time":/, "", t); sub(/,.*/, "", t); ca[++n] = tod(t); next }
    FILENAME == ARGV[3] {
      message = $0; sub(/^[^\t]*\t/, "", message)
      if (message == "data from capmt") { z++; data[z] = logtod($0) }
      else if (message == "we'\''re waiting.." && !(z in waiting)) waiting[z] = logtod($0)
      else if (message == "timeout after zap => init demux") timeout[z] = logtod($0)
      else if (message ~ /^starting demuxentry / && (z in timeout) && !(z in started)) started[z] = logtod($0)
      else if (message == "setState st_waitforpmt => st_startstreaming" && !(z in section)) section[z] = logtod($0)
    }
    END {
      for (v = 2; v in client; v++) {
        if (!(v in ca) || !(v in data) || !(v in section)) continue
        total = d(client[v], ca[v]); wait = d(section[v], started[v]); zap = total - delay / 1000 - wait
        printf "| %d | 0x%x | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.1f | **%.2f** |\n", v - 1, pid[v],
          d(data[v], ca[v]), d(waiting[v], data[v]), d(timeout[v], waiting[v]) - delay / 1000, d(started[v], timeout[v]),
          wait, d(client[v], section[v]), total, zap
      }
    }' "$out" "$box_root/run/boxsim/requests.jsonl" "$out.log" >"$work/zap.md"
  stop_box
fi

# ---- 5. System calls and context switches per streamed GB ------------------------------------
# Each server runs under perf stat, which prints its counts every second; the seconds that lie
# inside livemeter's window are set against the bytes of the window.
if [[ " $parts " == *" count "* ]]; then
  series_begin
  for rate in "${rates[@]}"; do
    echo "count series at $rate Mbit/s" >&2
    start_box "count-$rate" "$rate" "$broadcast"
    for ((r = 1; r <= count_rounds; r++)); do
      order=(program relay)
      ((r % 2)) || order=(relay program)
      for side in "${order[@]}"; do
        out=$work/count-$rate-$side-$r
        server_prefix=("$(command -v perf)" stat -I 1000 -x, -e raw_syscalls:sys_enter,context-switches -o "$out.perf" --)
        if [[ $side == program ]]; then
          meter_program "$out.log" --warmup "$warmup" --seconds "$window" >"$out" 2>"$out.err"
        else
          meter_relay --warmup "$warmup" --seconds "$window" >"$out" 2>"$out.err"
        fi
        server_prefix=()
        line=$(grep '^result' "$out")
        awk -F, -v from="$warmup" -v to="$((warmup + window))" -v line=" $line" -v side="$side" '
          BEGIN { n = split(line, f, " "); for (i = 1; i <= n; i++) { split(f[i], kv, "="); v[kv[1]] = kv[2] } }
          /^ *[0-9]/ && $1 > from + 0.5 && $1 < to + 0.5 { sum[$4] += $2; if ($4 == "context-switches") seconds++ }
          END {
            rate = (v["seconds"] > 0) ? v["bytes"] / v["seconds"] : 0
            if (seconds == 0 || rate == 0) exit
            printf "%s %.0f %.0f %.0f\n", side, sum["raw_syscalls:sys_enter"] / seconds / rate * 1e9,
              sum["context-switches"] / seconds / rate * 1e9, sum["raw_syscalls:sys_enter"] / seconds
          }' "$out.perf" >>"$work/count-$rate"
        printf '  count %-5s round %d %-7s %s\n' "$rate" "$r" "$side" "$(tail -n 1 "$work/count-$rate")" >&2
      done
    done
    stop_box
  done
  count_where=$(series_end)
  for rate in "${rates[@]}"; do
    column_median() { awk -v s="$1" -v c="$2" '$1 == s { print $c }' "$work/count-$rate" | median; }
    sp=$(column_median program 2); sr=$(column_median relay 2)
    wp=$(column_median program 3); wr=$(column_median relay 3)
    pp=$(column_median program 4); pr=$(column_median relay 4)
    awk -v rate="$rate" -v sp="$sp" -v sr="$sr" -v wp="$wp" -v wr="$wr" -v pp="$pp" -v pr="$pr" 'BEGIN {
      printf "| %s Mbit/s | system calls per streamed GB | %.0f | %.0f | %.2f |\n", rate, sp, sr, (sr > 0) ? sp / sr : 0
      printf "| | context switches per streamed GB | %.0f | %.0f | %.2f |\n", wp, wr, (wr > 0) ? wp / wr : 0
      printf "| | system calls per second | %.0f | %.0f | |\n", pp, pr }' >>"$work/count.md"
  done
fi

# ---- Report ----------------------------------------------------------------------------------
verdict() { awk -v v="$1" -v l="$2" 'BEGIN { print (v != "" && v <= l) ? "met" : "missed" }'; }
# The load of a series in a table cell: "load average BEFORE → AFTER, cores N % busy".
brief_load() { sed 's/^load average \(.*\) before, \(.*\) after; all cores busy \([0-9]*\) %.*/load average \1 → \2, cores \3 % busy/' <<<"$1"; }
cpu_goal() {
  local entry
  for entry in $cpu_goals; do [[ ${entry%%:*} == "$1" ]] && { echo "${entry#*:}"; return; }; done
  echo 0.6
}
rss_limit=$(((buffersize + 2 * 1024 * 1024) / 1024))
goals_table() {
  echo "Ratios are the program's figure over the relay's, medians of the rounds; the load is that of the series the figure comes from."
  echo
  echo "| figure | goal | measured | | load while measured |"
  echo "|---|---|---|---|---|"
  if [[ -f $work/cpu-ratios ]]; then
    while IFS=$'\t' read -r key label ratio lowest_ratio wake_ratio where; do
      [[ $key == *-thin ]] && continue
      goal=$(cpu_goal "$key")
      echo "| CPU per streamed GB, $label, program / relay | at most $goal | $ratio (lowest $lowest_ratio) | $(verdict "$ratio" "$goal") | $(brief_load "$where") |"
    done <"$work/cpu-ratios"
    while IFS=$'\t' read -r key label ratio lowest_ratio wake_ratio where; do
      [[ $key == *-thin ]] && continue
      echo "| wake-ups per second, $label, program / relay | at most $wake_goal | $wake_ratio | $(verdict "$wake_ratio" "$wake_goal") | $(brief_load "$where") |"
    done <"$work/cpu-ratios"
  fi
  if [[ " $parts " == *" ceiling "* ]]; then
    echo "| lossless ceiling (so_sndbuf as configured by default) | at least $ceiling_goal Mbit/s | $ceiling Mbit/s | $( [[ $ceiling != none ]] && ((ceiling >= ceiling_goal)) && echo met || echo missed) | $(brief_load "$ceiling_where") |"
  fi
  if [[ -s $work/zap.md ]]; then
    highest=$(awk -F'|' '{ v = $11; gsub(/[* ]/, "", v); print v }' "$work/zap.md" | sort -g | tail -n 1)
    echo "| zap time, highest of $zaps | at most $zap_goal ms | $highest ms | $(verdict "$highest" "$zap_goal") | $(brief_load "$zap_where") |"
  fi
  if [[ -s $all_program_results ]]; then
    own=$(awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] } own = v["hwmKb"] - v["preloadKb"]; if (own > o) o = own } END { print o + 0 }' "$all_program_results")
    runs=$(wc -l <"$all_program_results")
    echo "| peak RSS, without the interposer's pages, highest of $runs runs | at most buffersize + 2 MiB ($rss_limit kB) | $own kB | $(verdict "$own" "$rss_limit") | does not depend on the load |"
  fi
  echo
}
report=$(
  echo "# Live-mode benchmark"
  echo
  echo "Made by \`bash bench/live/run.sh\` (PARTS='$parts', ROUNDS=$rounds, COUNT_ROUNDS=$count_rounds, WARMUP=$warmup s, WINDOW=$window s, BUFFERSIZE=$buffersize${CONFIG_EXTRA:+, CONFIG_EXTRA='$CONFIG_EXTRA'}${PROGRAM:+, PROGRAM=$PROGRAM})."
  echo
  echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC'); commit $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "- machine: nproc $(nproc), $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), kernel $(uname -r); shared with other engineers' builds and tests (load figures per series below)"
  echo "- boxsim plays samples/broadcast/broadcast.ts at the rate given (the whole multiplex, 1 ms ticks, DVR buffer 1925120 bytes), service Alpha (PMT 0x1000, video 0x101, audio 0x102 and 0x103: about a fifth of the multiplex, as the streamed rates show)."
  echo "- Every server is a fresh process started by livemeter as a super-server does, with libboxdev.so preloaded; livemeter reads as fast as the stream comes and measures the window of $window s after $warmup s of warm-up: CPU from the server's CPU clock, wake-ups as voluntary context switches from /proc."
  echo "- The program runs with the default configuration apart from logfile and buffersize (so_sndbuf 5020, delayafterzap 1200000)."
  echo
  echo "## Goals"
  echo
  goals_table
  if [[ " $parts " == *" cpu "* ]]; then
    echo
    echo "## CPU per streamed GB: program against the naive relay"
    echo
    echo "The relay (bench/live/relay.cpp) sets the same filters (the PMT's section filter, never read, and PES filters on 0x101, 0x102, 0x103), reads the DVR device in blocking reads of 7 packets and writes each read at once. $rounds rounds, alternating which side goes first."
    echo
    cat "$work/cpu.md"
  fi
  if [[ " $parts " == *" ceiling "* ]]; then
    echo "## Lossless ceiling"
    echo
    echo "$ceiling_where. A try is lossless when the client saw no continuity error (every PID, the generated PAT and PMT included) and no misaligned packet, the stream did not end, the program's log has no \"buffer overflow\" or \"demux overflow\" line, and boxsim recorded no DVR overflow and no clock restart."
    echo
    echo "| boxsim Mbit/s | try | streamed Mbit/s | CC errors | overflow lines in the log | DVR overflows (boxsim) | boxsim clock restarts | program CPU | program wake-ups/s | lossless |"
    echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"
    cat "$work/ceiling.md"
    echo
    echo "Ceiling: **$ceiling Mbit/s** (the highest rate lossless, with every rate below it)."
  fi
  if [[ " $parts " == *" zap "* ]]; then
    echo
    echo "## Zap time"
    echo
    echo "$zap_where. boxsim at $zap_rate Mbit/s, $zaps zaps by \`boxctl zap next\` $zap_gap s apart. Milliseconds: CA message sent (boxsim's record) to \"data from capmt\" (wake); to \"we're waiting..\" (the message read, filters closed, DVR reopened and drained); the after-zap timeout's lateness beyond delayafterzap; to the PMT section filter's start (after-zap initialisation); the wait for the PMT section (filter start to the section read, subtracted); the section read to the first PMT byte at the client (deliver); the total; and the zap time = total − delayafterzap − wait."
    echo
    echo "| zap | new PMT PID | wake | message | timeout late | init | PMT wait | deliver | total | zap time |"
    echo "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|"
    cat "$work/zap.md"
    echo
    awk -F'|' '{ v = $11; gsub(/[* ]/, "", v); print v }' "$work/zap.md" | sort -g | awk '{ v[NR] = $1 } END { if (NR) printf "Zap time: median %.2f ms, highest %.2f ms over %d zaps.\n", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[NR], NR }'
  fi
  if [[ -s $work/count.md ]]; then
    echo
    echo "## System calls and context switches per streamed GB"
    echo
    echo "$count_where. Each server under \`perf stat -e raw_syscalls:sys_enter,context-switches\` (counts printed every second; the seconds inside the ${window}-s window are set against the window's bytes), $count_rounds rounds of each side, alternating, medians. These counts hardly depend on the machine's load."
    echo
    echo "| rate | | program (-ts) | naive relay | program / relay |"
    echo "|---|---|---:|---:|---:|"
    cat "$work/count.md"
  fi
  if [[ -s $all_program_results ]]; then
    echo
    echo "## Peak RSS"
    echo
    awk '{ for (i = 1; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
           if (v["hwmKb"] > h) h = v["hwmKb"]; own = v["hwmKb"] - v["preloadKb"]; if (own > o) o = own
           if (v["preloadKb"] > p) p = v["preloadKb"]; if (v["anonKb"] > a) a = v["anonKb"]; n++ }
         END { printf "Over %d program runs: VmHWM at most %d kB, of which the interposer and the libraries only it needs ('"$preload_maps"') %d kB; without them at most **%d kB**; anonymous memory (ring and heap) at most %d kB. Limit: buffersize + 2 MiB = %d kB.\n", n, h, p, o, a, '"$rss_limit"' }' "$all_program_results"
  fi
  echo
  echo "How the benchmark works and what to know when reading it: bench/live/README.md."
)

# The hand-written part of an earlier results file (from "## Analysis" on) stays.
if [[ $results == - ]]; then
  echo "$report"
else
  mkdir -p "$(dirname "$results")"
  kept=$( [[ -f $results ]] && awk '/^## Analysis/ { keep = 1 } keep' "$results" || true)
  { echo "$report"; [[ -n $kept ]] && printf '\n%s\n' "$kept"; } >"$results"
  echo "$report"
  echo "written to $results" >&2
fi
