#!/usr/bin/env bash
# File-streaming benchmark: serves one ~1 GB transport stream file over loopback HTTP to curl
# through three servers, each started per connection by systemd-socket-activate --inetd -a:
#   program   the program in file mode (the recording goes to the socket by sendfile)
#   ring      the same program with sendfile refused by a preloaded library, so the recording
#             goes through the ring as it did before sendfile (and as it does wherever the
#             kernel refuses); left out when the library has not been built
#   before    (only with BEFORE=path) another build of the program, e.g. an older commit's
#   baseline  a shell wrapper that execs cat
# for each send buffer in SNDBUFS (the program's so_sndbuf; "default" leaves the key out).
# Rounds rotate which side goes first, so all see the same noise. Measured per side: wall time,
# the server's user+system CPU per GB, its peak RSS; then, in rounds of their own so that the
# counting does not weigh on the CPU figures, the system calls and context switches per GB
# (perf's software tracepoints, else strace -c) and the instructions per GB (perf's hardware
# counter where the machine has one, else callgrind, which counts user space only). Writes
# bench/results/file_stream.md with the goals beside the measured values.
#
# Usage: bash bench/file_stream/run.sh      (from the repository root, after the build with tests)
# The program ends every older instance of itself that it can see, so the benchmark runs in a
# PID namespace of its own (tests/isolated.sh; needs root), beside others' tests and demos.
# Settings through the environment:
#   ROUNDS=7           measured rounds of each side (one unmeasured warm-up of each comes first)
#   COUNT_ROUNDS=2     rounds of each side under the syscall counter
#   SNDBUFS='default 212992'
#   BUFFERSIZE=940000  buffersize written to the program's configuration
#   PROGRAM=build/kalvinter
#   REFUSE=build/tests/e2e/libkv_refuse_sendfile.so
#   BEFORE=/path/to/kalvinter   a fourth side: another build, served with the same configuration,
#   BEFORE_LABEL='...'           and its name in the report (e.g. the commit it was built from)
#   RESULTS=bench/results/file_stream.md   (RESULTS=- prints the report without writing it)
#   CONFIG_EXTRA='...' more lines for the program's configuration (trials)
#   KEEP=1             keep the temporary folder (its logs and the big file)
#
# No process started here has the program's name in its first command-line word (the program
# ends such processes): the servers run as /bin/bash wrapper ..., the baseline as /bin/bash.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if [[ -z ${KV_BENCH_NICE:-} ]]; then
  # What else runs on the machine, seen before the namespace hides it.
  KV_BENCH_NICE=$(ps -eo ni= | awk '$1 > 0' | wc -l) exec "$repo/tests/isolated.sh" bash "${BASH_SOURCE[0]}" "$@"
fi
rounds=${ROUNDS:-7}
count_rounds=${COUNT_ROUNDS:-2}
sndbufs=${SNDBUFS:-default 212992}
buffersize=${BUFFERSIZE:-940000}
program=$(realpath "${PROGRAM:-$repo/build/kalvinter}")
refuse=${REFUSE:-$repo/build/tests/e2e/libkv_refuse_sendfile.so}
results=${RESULTS:-$repo/bench/results/file_stream.md}
sample=$repo/samples/recording/sample.ts
timer=/usr/bin/time

for tool in systemd-socket-activate curl ss awk; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
[[ -x $timer ]] || { echo "missing $timer (Debian package 'time')" >&2; exit 1; }
[[ -x $program ]] || { echo "missing $program: build first" >&2; exit 1; }
[[ -f $sample ]] || { echo "missing $sample" >&2; exit 1; }

# How the counts are taken, by what this machine allows.
if perf stat -e raw_syscalls:sys_enter,context-switches true >/dev/null 2>&1; then
  syscall_counter=perf
elif command -v strace >/dev/null; then
  syscall_counter=strace
else
  syscall_counter=none
fi
# A machine without hardware counters has perf print "<not supported>" where the count would be.
if probe=$(perf stat -x, -e instructions true 2>&1 >/dev/null) && [[ ${probe%%,*} =~ ^[0-9]+$ ]]; then
  instruction_counter=perf
elif command -v valgrind >/dev/null; then
  instruction_counter=callgrind
else
  instruction_counter=none
fi
sides=(program)
[[ -f $refuse ]] && sides+=(ring)
before=""
if [[ -n ${BEFORE:-} ]]; then
  before=$(realpath "$BEFORE")
  sides+=(before)
fi
sides+=(baseline)

# Read before this script adds load of its own.
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
nice_processes=$KV_BENCH_NICE

work=$(mktemp -d /tmp/file-stream-bench.XXXXXX)
servers=()
stop_servers() {
  local pid
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${servers[@]}"; do wait "$pid" 2>/dev/null || true; done
  servers=()
}
cleanup() {
  stop_servers
  if [[ ${KEEP:-0} == 1 ]]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

# The file: the sample recording repeated to just over 1e9 bytes (whole TS packets), then read
# once so that every round is served from the page cache.
big=$work/big.ts
sample_size=$(stat -c %s "$sample")
copies=$(((1000000000 + sample_size - 1) / sample_size))
for ((i = 0; i < copies; i++)); do cat "$sample"; done >"$big"
size=$(stat -c %s "$big")
cat "$big" >/dev/null
gb=$(awk -v s="$size" 'BEGIN { print s / 1e9 }')

# The baseline: reads the request line (and the header lines after it, so that no unread request
# bytes reset the connection at close), answers 200 and becomes cat.
cat >"$work/baseline.sh" <<'EOF'
while IFS= read -r line && [[ -n ${line%$'\r'} ]]; do :; done
printf 'HTTP/1.1 200 OK\r\nServer: baseline (cat)\r\n\r\n'; exec cat "$1"
EOF

# Every connection's server runs under this wrapper, which measures it the way $work/mode says
# when the connection comes: time (wall, user, system, max RSS), count (system calls and
# context switches) or instructions. It notes the end in NAME.done once the server has exited.
cat >"$work/wrap.sh" <<EOF
name=\$1; shift
mode=\$(cat "$work/mode")
out=$work/out/\$name.\$mode.\$(date +%s%N)
case \$mode in
  time) "$timer" -o "\$out" -f '%e %U %S %M' "\$@" ;;
  count)
    if [[ $syscall_counter == perf ]]; then
      perf stat -x, -o "\$out" -e raw_syscalls:sys_enter,context-switches "\$@"
    else
      strace -f -c -o "\$out" "\$@"
    fi ;;
  instructions)
    if [[ $instruction_counter == perf ]]; then
      perf stat -x, -o "\$out" -e instructions "\$@"
    else
      mkdir -p "\$out"
      valgrind -q --tool=callgrind --trace-children=yes --callgrind-out-file="\$out/cg.%p.%n" "\$@"
    fi ;;
esac
echo "\$out" >>"$work/\$name.done"
EOF
mkdir -p "$work/out"

free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    [[ -z $(ss -Hltn "sport = :$port") ]] && { echo "$port"; return; }
  done
}

# start_server NAME ROOT COMMAND... : one super-server per side and send buffer.
start_server() {
  local name=$1 root=$2 port
  shift 2
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    KALVINTER_ROOT=$root systemd-socket-activate -E KALVINTER_ROOT -E PATH --inetd -a \
      -l "127.0.0.1:$port" /bin/bash "$work/wrap.sh" "$name" "$@" 2>>"$work/$name.activate.log" &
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

lines() { [[ -f $1 ]] && wc -l <"$1" || echo 0; }

# fetch NAME MODE KIND : one complete transfer with the server measured in MODE; a measured
# one (KIND) appends the wall time to NAME.wall and the measurement's file to NAME.MODE.
# A transfer that comes back short is repeated (up to three times) and counted.
fetch() {
  local name=$1 mode=$2 kind=$3 port_var="port_$1" before out status code got wall attempt
  echo "$mode" >"$work/mode"
  for attempt in 1 2 3 4; do
    before=$(lines "$work/$name.done")
    status=0
    out=$(curl -sS -o /dev/null -w '%{http_code} %{size_download} %{time_total}' \
      "http://127.0.0.1:${!port_var}/$big" 2>>"$work/curl.log") || status=$?
    read -r code got wall <<<"$out"
    # The measurement is written when the server has ended, which may be just after curl's end.
    for _ in $(seq 400); do
      (($(lines "$work/$name.done") > before)) && break
      sleep 0.05
    done
    (($(lines "$work/$name.done") > before)) || { echo "$name: server did not end" >&2; exit 1; }
    # Status 56 after every byte arrived: the connection ended with a reset instead of a FIN.
    if [[ $code == 200 && $got == "$size" ]] && ((status == 0 || status == 56)); then
      ((status == 56)) && echo "$name" >>"$work/resets"
      break
    fi
    echo "  $name: curl status $status, HTTP $code, $got of $size bytes; repeating" >&2
    echo "$name" >>"$work/repeats"
    ((attempt < 4)) || { echo "$name: no complete transfer in $attempt attempts" >&2; exit 1; }
  done
  local result
  result=$(tail -n 1 "$work/$name.done")
  if [[ $kind == measured ]]; then
    [[ $mode == time ]] && echo "$wall" >>"$work/$name.wall"
    echo "$result" >>"$work/$name.$mode"
  fi
  printf '  %-18s %-12s %-8s wall %6.2f s\n' "$name" "$mode" "$kind" "$wall" >&2
}

# The sides in round r: rotated, so each goes first as often as the others.
rotated() {
  local r=$1 n=${#sides[@]} i
  for ((i = 0; i < n; i++)); do echo "${sides[$(((i + r) % n))]}"; done
}

# Jiffies the cores were busy and in all, from /proc/stat (the whole machine's).
busy_jiffies() { awk '/^cpu / { print $2 + $3 + $4 + $7 + $8, $2 + $3 + $4 + $5 + $6 + $7 + $8 }' /proc/stat; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print 0; else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
lowest() { sort -g | head -n 1; }
per_gb() { awk -v gb="$gb" '{ print $1 / gb }'; }

# Figures of one side from its files: one value per measured round on each line.
cpu_values() { while read -r f; do awk '{ print $2 + $3 }' "$f"; done <"$work/$1.time" | per_gb; }
rss_values() { while read -r f; do awk '{ print $4 }' "$f"; done <"$work/$1.time"; }
syscall_values() {
  while read -r f; do
    if [[ $syscall_counter == perf ]]; then
      awk -F, '$3 == "raw_syscalls:sys_enter" { print $1 }' "$f"
    else
      awk '$NF == "total" { print $(NF - 2) }' "$f"
    fi
  done <"$work/$1.count" | per_gb
}
switch_values() {
  [[ $syscall_counter == perf ]] || return 0
  while read -r f; do awk -F, '$3 == "context-switches" { print $1 }' "$f"; done <"$work/$1.count" | per_gb
}
instruction_values() {
  while read -r f; do
    if [[ $instruction_counter == perf ]]; then
      awk -F, '$3 ~ /^instructions/ { print $1 }' "$f"
    else
      cat "$f"/cg.* | awk '/^(summary|totals):/ { s += $2 } END { print s }'
    fi
  done <"$work/$1.instructions" | per_gb
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
verdict() { awk -v v="$1" -v l="$2" 'BEGIN { print (v != "-" && v <= l) ? "met" : "missed" }'; }
figure() { awk -v v="$1" -v f="$2" 'BEGIN { printf f, v }'; }

declare -A label=([program]="program (sendfile)" [ring]="program, ring path" [before]="${BEFORE_LABEL:-before}" [baseline]="baseline (bash + cat)")
rss_limit=$(((buffersize + 2 * 1024 * 1024) / 1024))
sections=""
goals=""

for sndbuf in $sndbufs; do
  root=$work/root-$sndbuf
  mkdir -p "$root/etc"
  {
    printf 'logfile = %s\nbuffersize = %s\n' "$work/program-$sndbuf.log" "$buffersize"
    [[ $sndbuf != default ]] && printf 'so_sndbuf = %s\n' "$sndbuf"
    printf '%s\n' "${CONFIG_EXTRA:-}"
  } >"$root/etc/kalvinter.conf"
  start_server program "$root" "$program" -tsfile
  [[ -f $refuse ]] && start_server ring "$root" env "LD_PRELOAD=$refuse" "$program" -tsfile
  [[ -n $before ]] && start_server before "$root" "$before" -tsfile
  start_server baseline "$root" /bin/bash "$work/baseline.sh" "$big"
  for side in "${sides[@]}"; do rm -f "$work/$side".{wall,time,count,instructions,done}; done

  echo "so_sndbuf $sndbuf: file $size bytes; $rounds rounds of each of: ${sides[*]}" >&2
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  read -r busy_before total_before <<<"$(busy_jiffies)"
  for side in "${sides[@]}"; do fetch "$side" time warm-up; done
  for ((r = 0; r < rounds; r++)); do
    for side in $(rotated "$r"); do fetch "$side" time measured; done
  done
  if [[ $syscall_counter != none ]]; then
    for ((r = 0; r < count_rounds; r++)); do
      for side in $(rotated "$r"); do fetch "$side" count measured; done
    done
  fi
  if [[ $instruction_counter != none ]]; then
    for side in "${sides[@]}"; do fetch "$side" instructions measured; done
  fi
  load_after=$(cut -d' ' -f1-3 /proc/loadavg)
  read -r busy_after total_after <<<"$(busy_jiffies)"
  busy=$(awk -v b=$((busy_after - busy_before)) -v t=$((total_after - total_before)) 'BEGIN { printf "%.0f", (t > 0) ? 100 * b / t : 0 }')
  series_load="load average $load_before → $load_after, cores $busy % busy"
  stop_servers

  declare -A wall=() cpu=() low=() rss=() calls=() switches=() instructions=()
  for side in "${sides[@]}"; do
    wall[$side]=$(median <"$work/$side.wall")
    cpu[$side]=$(cpu_values "$side" | median)
    low[$side]=$(cpu_values "$side" | lowest)
    rss[$side]=$(rss_values "$side" | sort -g | tail -n 1)
    calls[$side]=$( [[ -f $work/$side.count ]] && syscall_values "$side" | lowest || echo 0)
    switches[$side]=$( [[ -f $work/$side.count ]] && switch_values "$side" | lowest || echo 0)
    instructions[$side]=$( [[ -f $work/$side.instructions ]] && instruction_values "$side" | lowest || echo 0)
  done
  row() {
    local title=$1 format=$2 goal=$3 side
    local -n values=$4
    local cells="| $title"
    for side in "${sides[@]}"; do cells+=" | $(figure "${values[$side]}" "$format")"; done
    cells+=" | $(ratio "${values[program]}" "${values[baseline]}")"
    [[ -f $refuse ]] && cells+=" | $(ratio "${values[program]}" "${values[ring]}")"
    echo "$cells | $goal |"
  }
  header="| |"
  rule="|---|"
  for side in "${sides[@]}"; do header+=" ${label[$side]} |"; rule+="---:|"; done
  header+=" program / baseline |"
  rule+="---:|"
  if [[ -f $refuse ]]; then header+=" program / ring path |"; rule+="---:|"; fi
  header+=" goal |"
  rule+="---|"
  if [[ $sndbuf == default ]]; then wall_goal="program no slower than the ring path"; else wall_goal="program / baseline <= 1.0"; fi
  switches_title="context switches per GB (lowest)"
  [[ $syscall_counter == perf ]] || switches_title="context switches per GB (not counted by strace)"
  if [[ $instruction_counter == perf ]]; then
    instructions_title="instructions per GB, user and kernel (lowest)"
  else
    instructions_title="user-space instructions per GB (callgrind, one round; the kernel's are not counted)"
  fi
  table=$(
    echo "$header"
    echo "$rule"
    row "median wall time" "%.2f s" "$wall_goal" wall
    row "median server CPU (user+system) per GB" "%.3f s" "program / baseline <= 0.7" cpu
    row "lowest server CPU per GB" "%.3f s" "program / baseline <= 0.7" low
    row "system calls per GB (lowest, $syscall_counter)" "%.0f" "" calls
    row "$switches_title" "%.0f" "" switches
    row "$instructions_title" "%.0f" "" instructions
    row "peak RSS of the server (max of the rounds)" "%d kB" "program <= buffersize + 2 MiB ($rss_limit kB)" rss
  )
  resets=$(grep -c . "$work/resets" 2>/dev/null || true)
  repeats=$(grep -c . "$work/repeats" 2>/dev/null || true)
  rm -f "$work/resets" "$work/repeats"
  title="Default send buffer (so_sndbuf not set: 5020, the box's setting for live latency)"
  [[ $sndbuf != default ]] && title="so_sndbuf = $sndbuf"
  sections+="
## $title

Load average (1, 5, 15 min) before the series: $load_before, after: $load_after; all cores busy $busy % during the series (its own transfers included). Transfers that ended in a
connection reset after the last byte: ${resets:-0}; transfers repeated because they came back short: ${repeats:-0}.

$table
"
  ring_wall_verdict=""
  if [[ -f $refuse ]]; then
    ring_wall_verdict=$(verdict "$(ratio "${wall[program]}" "${wall[ring]}")" 1.0)
  fi
  cpu_ratio=$(ratio "${cpu[program]}" "${cpu[baseline]}")
  low_ratio=$(ratio "${low[program]}" "${low[baseline]}")
  wall_ratio=$(ratio "${wall[program]}" "${wall[baseline]}")
  goals+="| $title | CPU per GB, median | <= 0.7 of cat | $cpu_ratio | $(verdict "$cpu_ratio" 0.7) | $series_load |
| | CPU per GB, lowest | <= 0.7 of cat | $low_ratio | $(verdict "$low_ratio" 0.7) | $series_load |
"
  if [[ $sndbuf == default ]]; then
    goals+="| | wall time | no worse than the ring path | $(ratio "${wall[program]}" "${wall[ring]:-0}") of the ring path | ${ring_wall_verdict:-not measured} | $series_load |
"
  else
    goals+="| | wall time | <= 1.0 of cat | $wall_ratio | $(verdict "$wall_ratio" 1.0) | $series_load |
"
  fi
  goals+="| | peak RSS | <= $rss_limit kB | ${rss[program]} kB | $(verdict "${rss[program]}" "$rss_limit") | does not depend on the load |
"
done

report=$(
  cat <<EOF
# File-streaming benchmark

Made by \`bash bench/file_stream/run.sh\` (ROUNDS=$rounds, COUNT_ROUNDS=$count_rounds, SNDBUFS='$sndbufs', BUFFERSIZE=$buffersize${CONFIG_EXTRA:+, CONFIG_EXTRA='$CONFIG_EXTRA'}, PROGRAM=${program#"$repo"/}).

- date: $(date -u '+%Y-%m-%d %H:%M UTC'); commit $(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)
- machine: nproc $(nproc), $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo), $(awk '/^MemTotal/ { printf "%.0f GB RAM", $2 / 1048576 }' /proc/meminfo), kernel $(uname -r)
- machine shared: load average $load_start when this run started, $nice_processes processes running at a positive nice value (other work's builds and fuzzers); the CPU and wall figures carry that noise, alike for all sides as the rounds rotate. The counts (system calls, context switches, instructions) do not depend on it; of the CPU figures the lowest is the least disturbed.
- file: $size bytes (the sample recording repeated), served from the page cache to \`curl -o /dev/null\` on loopback; every transfer is its own server process started by \`systemd-socket-activate --inetd -a\`; one warm-up of each side, then $rounds measured rounds with the sides' order rotating; then $count_rounds rounds under the system-call counter and one under the instruction counter
- sides: the program sends the file by sendfile;$( [[ -n $before ]] && echo " \"${BEFORE_LABEL:-before}\" is another build of the program, served with the same configuration;") "ring path" is the same program with sendfile refused by a preloaded library (build/tests/e2e/libkv_refuse_sendfile.so), which is how the program served files before sendfile and how it serves them where the kernel refuses; the baseline is bash reading the request and then exec'ing \`cat\`
- counters on this machine: system calls and context switches by $syscall_counter; instructions by $instruction_counter$( [[ $instruction_counter == callgrind ]] && echo " (perf has no hardware counters in this VM: \`perf stat -e instructions true\` says <not supported>), so the kernel's instructions, where sendfile does its work, are seen only as system CPU and system calls")

## Goals

Ratios are the program's figure over the baseline's; the load is that of the series the figure comes from (timed, counted and instruction rounds together).

| | figure | goal | measured | | load while measured |
|---|---|---|---|---|---|
$goals
$sections
Analysis, trials and what the counts mean for the box: bench/file_stream/README.md.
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
