#!/usr/bin/env bash
# The fuzz targets of the request line, the configuration, the PSI and the CA message framer
# run for 10 million inputs each (RUNS), one after the other, from the corpus that scripts/fuzz.sh grows, each
# under AddressSanitizer and UndefinedBehaviorSanitizer. Not part of CI: about an hour.
#   bench/fuzz/run.sh [TARGET...]     (default: request_fuzz config_fuzz psi_fuzz capmt_framer_fuzz)
#   bench/fuzz/run.sh --table         (only the table, from the logs of the last runs)
# Each run leaves its log in build-fuzz/<target>.bench.log, ending in its wall time and exit
# status; bench/results/fuzz.md is made from the latest log of each of these targets, so
# running one target again renews its row only.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
runs=${RUNS:-10000000}
all_targets=(request_fuzz config_fuzz psi_fuzz capmt_framer_fuzz)
build="$source_dir/build-fuzz"
result="$source_dir/bench/results/fuzz.md"

run_target() {
  local target=$1 corpus="$build/corpus/$1" artifacts="$build/artifacts/$1" log="$build/$1.bench.log"
  local start end status=0
  mkdir -p "$corpus" "$artifacts"
  echo "== $target: $runs inputs"
  start=$(date +%s.%N)
  (cd "$build/fuzz" && "./$target" -runs="$runs" -max_len=100000 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus") >"$log" 2>&1 || status=$?
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "wall_seconds: %.1f\n", b - a }' >>"$log"
  echo "exit_status: $status" >>"$log"
  tail -n 6 "$log"
}

# One table row from a target's log. libFuzzer stops at the first finding (crash, leak,
# timeout, out of memory) and leaves its input in the artifact folder; a run that was
# interrupted or failed otherwise shows its exit status.
table_row() {
  local target=$1 log="$build/$1.bench.log" executed seconds status crashes rate outcome
  [ -f "$log" ] || return 0
  executed=$(awk '/stat::number_of_executed_units/ { print $2 }' "$log")
  seconds=$(awk '/^wall_seconds:/ { print $2 }' "$log")
  status=$(awk '/^exit_status:/ { print $2 }' "$log")
  crashes=$(find "$build/artifacts/$target" -type f 2>/dev/null | wc -l)
  outcome="exit status ${status:-?}"
  [ "${status:-}" = 0 ] && [ "${executed:-0}" -ge "$runs" ] && outcome=complete
  rate=$(awk -v n="${executed:-0}" -v s="${seconds:-0}" 'BEGIN { if (s > 0) printf "%.0f", n / s; else print "?" }')
  echo "| $target | ${executed:-?} | ${seconds:-?} s | $rate | $crashes | $outcome | $(date -u -r "$log" '+%Y-%m-%d %H:%M') |"
}

write_table() {
  {
    echo "# Fuzzing: 10 million inputs per target"
    echo
    echo "Made by \`bench/fuzz/run.sh\` (RUNS=$runs, -max_len=100000, clang with AddressSanitizer and"
    echo "UndefinedBehaviorSanitizer, each target from the corpus that earlier runs left in build-fuzz/corpus)."
    echo
    echo "- commit $(git -C "$source_dir" rev-parse --short HEAD)"
    echo "- machine: nproc $(nproc), $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo), shared with other work"
    echo
    echo "| target | inputs run | wall time | inputs/s | crashes | run | ended (UTC) |"
    echo "|---|---:|---:|---:|---:|---|---|"
    for target in "${all_targets[@]}"; do table_row "$target"; done
  } >"$result"
  cat "$result"
}

if [ "${1:-}" = --table ]; then
  write_table
  exit 0
fi
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")
"$source_dir/scripts/setup.sh"
CXX=clang++ cmake -S "$source_dir" -B "$build" -DKV_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j2 >/dev/null
for target in "${targets[@]}"; do run_target "$target"; done
write_table
