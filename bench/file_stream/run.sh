#!/usr/bin/env bash
# File-streaming benchmark: serves one ~1 GB transport stream file over loopback HTTP to curl, once
# through the program in file mode and once through a baseline (a shell wrapper that execs cat),
# both started per connection by systemd-socket-activate --inetd -a. Rounds alternate between the
# two (and swap which goes first) so both see the same noise. Reports the median wall time, the
# server's user+system CPU seconds per GB and its peak RSS, and writes bench/results/file_stream.md.
#
# Usage: bash bench/file_stream/run.sh            (from the repository root, after the build)
# Settings through the environment:
#   ROUNDS=5          measured rounds of each side (one unmeasured warm-up of each comes first)
#   BUFFERSIZE=940000 buffersize written to the program's configuration
#   PROGRAM=build/kalvinter
#   RESULTS=bench/results/file_stream.md   (RESULTS=- prints the report without writing it)
#   CONFIG_EXTRA='so_sndbuf = 212992'   more lines for the program's configuration (trials)
#   KEEP=1            keep the temporary folder (its logs and the big file)
#
# The program ends every older instance of itself when it starts, so a transfer can be cut short
# by someone else's instance on a shared machine (and this run ends theirs): a transfer that comes
# back short is repeated, up to three times, and the repetitions are counted in the results.
#
# No process started here has the program's name in its first command-line word (the program ends
# such processes): the servers run as /usr/bin/time ..., the baseline as /bin/bash.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
rounds=${ROUNDS:-5}
buffersize=${BUFFERSIZE:-940000}
program=$(realpath "${PROGRAM:-$repo/build/kalvinter}")
results=${RESULTS:-$repo/bench/results/file_stream.md}
sample=$repo/samples/recording/sample.ts
timer=/usr/bin/time

for tool in systemd-socket-activate curl ss awk; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[[ -x $timer ]] || { echo "missing $timer (Debian package 'time')" >&2; exit 1; }
[[ -x $program ]] || { echo "missing $program: build first" >&2; exit 1; }
[[ -f $sample ]] || { echo "missing $sample" >&2; exit 1; }

# Read before this script adds load of its own.
shared=$(awk '{ print ($1 > 0.5) ? "yes: load average " $1 " before this run started, so the figures carry other work'"'"'s noise (both sides alike, as the rounds alternate)" : "no other load seen (load average " $1 " before this run started)" }' /proc/loadavg)

work=$(mktemp -d /tmp/file-stream-bench.XXXXXX)
servers=()
cleanup() {
  local pid
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${servers[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ ${KEEP:-0} == 1 ]]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

# The file: the sample recording repeated to just over 1e9 bytes (whole TS packets), then read once
# so that every round is served from the page cache.
big=$work/big.ts
sample_size=$(stat -c %s "$sample")
copies=$(((1000000000 + sample_size - 1) / sample_size))
for ((i = 0; i < copies; i++)); do cat "$sample"; done >"$big"
size=$(stat -c %s "$big")
cat "$big" >/dev/null

# The program's configuration.
mkdir -p "$work/root/etc"
printf 'logfile = %s\nbuffersize = %s\n%s\n' "$work/program.log" "$buffersize" "${CONFIG_EXTRA:-}" \
  >"$work/root/etc/kalvinter.conf"

# The baseline: reads the request line (and the header lines after it, so that no unread request
# bytes reset the connection at close), answers 200 and becomes cat.
cat >"$work/baseline.sh" <<'EOF'
while IFS= read -r line && [[ -n ${line%$'\r'} ]]; do :; done
printf 'HTTP/1.1 200 OK\r\nServer: baseline (cat)\r\n\r\n'; exec cat "$1"
EOF

free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    [[ -z $(ss -Hltn "sport = :$port") ]] && { echo "$port"; return; }
  done
}

# start_server NAME COMMAND... : one super-server per side; each connection's server process is
# wrapped in /usr/bin/time, which appends "wall user system maxrss_kB" to $work/NAME.time.
start_server() {
  local name=$1 port
  shift
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    KALVINTER_ROOT=$work/root systemd-socket-activate -E KALVINTER_ROOT -E PATH --inetd -a \
      -l "127.0.0.1:$port" "$timer" -a -o "$work/$name.time" -f '%e %U %S %M' "$@" \
      2>>"$work/$name.activate.log" &
    local pid=$!
    for _ in $(seq 50); do
      [[ -n $(ss -Hltn "sport = :$port") ]] && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null && [[ -n $(ss -Hltn "sport = :$port") ]]; then
      servers+=("$pid")
      eval "port_$name=$port"
      return
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  echo "could not start the $name server" >&2
  exit 1
}

start_server program "$program" -tsfile
start_server baseline /bin/bash "$work/baseline.sh" "$big"

lines() { [[ -f $1 ]] && wc -l <"$1" || echo 0; }

# fetch NAME ROUND_KIND : one complete transfer; when ROUND_KIND is "measured", appends the wall
# time to $work/NAME.wall and the server's time line to $work/NAME.measured.
fetch() {
  local name=$1 kind=$2 port_var="port_$1" before out status code got wall attempt
  for attempt in 1 2 3 4; do
    before=$(lines "$work/$name.time")
    status=0
    out=$(curl -sS -o /dev/null -w '%{http_code} %{size_download} %{time_total}' \
      "http://127.0.0.1:${!port_var}/$big" 2>>"$work/curl.log") || status=$?
    read -r code got wall <<<"$out"
    # The server's line is written when its process has ended, which may be just after curl's end.
    for _ in $(seq 100); do
      (($(lines "$work/$name.time") > before)) && break
      sleep 0.05
    done
    (($(lines "$work/$name.time") > before)) || { echo "$name: no time line" >&2; exit 1; }
    # Status 56 after every byte arrived: the connection ended with a reset instead of a FIN (the
    # server closed it with request bytes still unread). The transfer itself is complete.
    if [[ $code == 200 && $got == "$size" ]] && ((status == 0 || status == 56)); then
      ((status == 56)) && echo "$name" >>"$work/resets"
      break
    fi
    echo "  $name: curl status $status, HTTP $code, $got of $size bytes; repeating" >&2
    echo "$name" >>"$work/repeats"
    ((attempt < 4)) || { echo "$name: no complete transfer in $attempt attempts" >&2; exit 1; }
  done
  if [[ $kind == measured ]]; then
    echo "$wall" >>"$work/$name.wall"
    tail -n 1 "$work/$name.time" >>"$work/$name.measured"
  fi
  printf '  %-8s %-8s wall %6.2f s  server %s\n' "$name" "$kind" "$wall" "$(tail -n 1 "$work/$name.time")" >&2
}

# What the program holds resident in steady state, split into anonymous memory (the ring and the
# heap) and file-backed pages (the binary and the shared libraries, counted in max RSS too): read
# from /proc during a transfer that a rate-limited curl keeps going for a second.
memory_probe() {
  curl -s -o /dev/null --limit-rate 20M --max-time 1.5 "http://127.0.0.1:$port_program/$big" &
  local client=$! child pid=""
  sleep 1
  for child in $(pgrep -P "${servers[0]}"); do pid=$(pgrep -P "$child" | head -n 1); done
  if [[ -n $pid && -r /proc/$pid/status ]]; then
    awk '/^(RssAnon|RssFile|VmHWM):/ { printf "%s %s ", $1, $2 }' "/proc/$pid/status"
  fi
  wait "$client" || true
}

busy_jiffies() { awk '/^cpu /{ print $2+$3+$4+$7+$8, $2+$3+$4+$5+$6+$7+$8 }' /proc/stat; }

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
read -r busy0 total0 <<<"$(busy_jiffies)"
echo "file: $size bytes; $rounds rounds of each side" >&2
fetch program warm-up
fetch baseline warm-up
for ((r = 1; r <= rounds; r++)); do
  if ((r % 2)); then
    fetch program measured
    fetch baseline measured
  else
    fetch baseline measured
    fetch program measured
  fi
done
read -r busy1 total1 <<<"$(busy_jiffies)"
probe=$(memory_probe)
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
gb=$(awk -v s="$size" 'BEGIN { print s / 1e9 }')
wall_program=$(median <"$work/program.wall")
wall_baseline=$(median <"$work/baseline.wall")
cpu_program=$(awk -v gb="$gb" '{ print ($2 + $3) / gb }' "$work/program.measured" | median)
cpu_baseline=$(awk -v gb="$gb" '{ print ($2 + $3) / gb }' "$work/baseline.measured" | median)
low_program=$(awk -v gb="$gb" '{ print ($2 + $3) / gb }' "$work/program.measured" | sort -g | head -n 1)
low_baseline=$(awk -v gb="$gb" '{ print ($2 + $3) / gb }' "$work/baseline.measured" | sort -g | head -n 1)
rss_program=$(awk '$4 > m { m = $4 } END { print m }' "$work/program.measured")
rss_baseline=$(awk '$4 > m { m = $4 } END { print m }' "$work/baseline.measured")
ratio_wall=$(awk -v a="$wall_program" -v b="$wall_baseline" 'BEGIN { printf "%.2f", a / b }')
ratio_cpu=$(awk -v a="$cpu_program" -v b="$cpu_baseline" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }')
resets_program=$(grep -cx program "$work/resets" 2>/dev/null || true)
resets_baseline=$(grep -cx baseline "$work/resets" 2>/dev/null || true)
transfers=$((rounds + 1))
repeats=$(grep -c . "$work/repeats" 2>/dev/null || true)
rss_limit=$(((buffersize + 2 * 1024 * 1024) / 1024))
machine_busy=$(awk -v b=$((busy1 - busy0)) -v t=$((total1 - total0)) 'BEGIN { printf "%.0f", 100 * b / t }')
verdict() { awk -v v="$1" -v l="$2" 'BEGIN { print (v <= l) ? "met" : "missed" }'; }

table=$(
  awk -v s="$size" -v wp="$wall_program" -v wb="$wall_baseline" -v cp="$cpu_program" -v cb="$cpu_baseline" \
    -v mp="$rss_program" -v mb="$rss_baseline" -v rw="$ratio_wall" -v rc="$ratio_cpu" \
    -v lp="$low_program" -v lb="$low_baseline" 'BEGIN {
    print "| | program (-tsfile) | baseline (bash + cat) | program / baseline |"
    print "|---|---:|---:|---:|"
    printf "| median wall time | %.2f s | %.2f s | %s |\n", wp, wb, rw
    printf "| throughput at the median | %.0f MB/s | %.0f MB/s | |\n", s / wp / 1e6, s / wb / 1e6
    printf "| median server CPU (user+system) per GB | %.3f s | %.3f s | %s |\n", cp, cb, rc
    printf "| lowest server CPU per GB (less sensitive to other load) | %.3f s | %.3f s | %.2f |\n", lp, lb, (lb > 0) ? lp / lb : 0
    printf "| peak RSS of the server (max of the rounds) | %d kB | %d kB | |\n", mp, mb
  }'
)

report=$(
  cat <<EOF
# File-streaming benchmark

Made by \`bash bench/file_stream/run.sh\` (ROUNDS=$rounds, BUFFERSIZE=$buffersize${CONFIG_EXTRA:+, CONFIG_EXTRA='$CONFIG_EXTRA'}, PROGRAM=${program#"$repo"/}).

- date: $(date -u '+%Y-%m-%d %H:%M UTC'); commit $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)
- machine: nproc $(nproc), $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), $(awk '/^MemTotal/ { printf "%.0f GB RAM", $2 / 1048576 }' /proc/meminfo), kernel $(uname -r)
- machine shared: $shared
- load average (1, 5, 15 min) before: $load_before, after: $load_after; whole machine busy during the rounds: $machine_busy% of all cores (the benchmark's own curl and server included)
- file: $size bytes (the sample recording repeated), served from the page cache to \`curl -o /dev/null\` on loopback;
  each transfer is its own server process started by \`systemd-socket-activate --inetd -a\` and wrapped in \`/usr/bin/time\`;
  one warm-up of each side, then $rounds measured rounds alternating between the sides
- transfers that ended in a connection reset after the last byte (curl status 56): program ${resets_program:-0} of $transfers, baseline ${resets_baseline:-0} of $transfers; transfers repeated because they came back short: ${repeats:-0}
- the program's resident memory during a transfer (kB, from /proc): ${probe:-not read}(RssAnon is the ring and the heap, RssFile the binary and the shared libraries)

$table

Analysis and trials (send buffer, static linking): bench/file_stream/README.md.

Goals: wall ratio <= 1.2: $(verdict "$ratio_wall" 1.2); CPU ratio <= 1.2: $(verdict "$ratio_cpu" 1.2); peak RSS <= buffersize + 2 MiB ($rss_limit kB): $(verdict "$rss_program" "$rss_limit").
EOF
)

if [[ $results == - ]]; then
  echo "$report"
else
  mkdir -p "$(dirname "$results")"
  echo "$report" >"$results"
  echo "$report"
  echo "written to $results" >&2
fi
