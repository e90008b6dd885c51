#!/usr/bin/env bash
# The fuzz targets of the request line, the configuration, the PSI and the CA message framer
# run for 10 million inputs each (RUNS), one after the other, from the corpus that scripts/fuzz.sh grows, each
# under AddressSanitizer and UndefinedBehaviorSanitizer. Not part of CI: about an hour.
#   bench/fuzz/run.sh [TARGET...]     (default: request_fuzz config_fuzz psi_fuzz capmt_framer_fuzz)
#   bench/fuzz/run.sh --table         (only the table, from the logs of the last runs)
#   WORKERS=N splits a target's RUNS over N processes sharing its corpus (default 1).
# Each run leaves its log in build-fuzz/<target>.bench.log, ending in its wall time and exit
# status; bench/results/fuzz.md is made from the latest log of each of these targets, so
# running one target again renews its row only.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
runs=${RUNS:-10000000}
workers=${WORKERS:-1}
all_targets=(request_fuzz config_fuzz psi_fuzz capmt_framer_fuzz)
build="$source_dir/build-fuzz"
result="$source_dir/bench/results/fuzz.md"

# The CA framer holds at most one 1024-byte message: inputs of 8 such buffers already hold every
# way garbage, partial and whole messages can follow each other, and each input is fed three
# times (whole, in pieces, byte by byte), so longer ones only slow the campaign down.
max_len_of() {
  case "$1" in
    capmt_framer_fuzz) echo 8192 ;;
    *) echo 100000 ;;
  esac
}

run_target() {
  local target=$1 corpus="$build/corpus/$1" artifacts="$build/artifacts/$1" log="$build/$1.bench.log"
  local start end status=0 max_len commit
  max_len=$(max_len_of "$1")
  # The commit of the targets as built, before the run, which may outlast changes to the checkout.
  commit=$(git -C "$source_dir" rev-parse --short HEAD)
  mkdir -p "$corpus" "$artifacts"
  echo "== $target: $runs inputs"
  start=$(date +%s.%N)
  # Each worker runs its share; the log holds each worker's log in turn and the status is the
  # first non-zero one, so a finding by any of them shows.
  local worker pids=() worker_status
  for ((worker = 0; worker < workers; ++worker)); do
    (cd "$build/fuzz" && "./$target" -runs=$(((runs + workers - 1) / workers)) -max_len="$max_len" \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "$corpus") >"$log.$worker" 2>&1 &
    pids+=($!)
  done
  for ((worker = 0; worker < workers; ++worker)); do
    worker_status=0
    wait "${pids[$worker]}" || worker_status=$?
    [ "$status" != 0 ] || status=$worker_status
  done
  end=$(date +%s.%N)
  for ((worker = 0; worker < workers; ++worker)); do cat "$log.$worker"; rm -f "$log.$worker"; done >"$log"
  awk -v a="$start" -v b="$end" 'BEGIN { printf "wall_seconds: %.1f\n", b - a }' >>"$log"
  echo "exit_status: $status" >>"$log"
  echo "commit: $commit" >>"$log"
  tail -n 6 "$log"
}

# One table row from a target's log. libFuzzer stops at the first finding (crash, leak,
# timeout, out of memory) and leaves its input in the artifact folder; a run that was
# interrupted or failed otherwise shows its exit status.
table_row() {
  local target=$1 log="$build/$1.bench.log" executed seconds status crashes rate outcome commit
  if [ ! -f "$log" ]; then
    # Not run on this machine: the row stays as the last run elsewhere left it.
    [ -f "$result" ] && grep -m 1 "^| $target |" "$result"
    return 0
  fi
  executed=$(awk '/stat::number_of_executed_units/ { sum += $2; seen = 1 } END { if (seen) print sum }' "$log")
  seconds=$(awk '/^wall_seconds:/ { print $2 }' "$log")
  status=$(awk '/^exit_status:/ { print $2 }' "$log")
  commit=$(awk '/^commit:/ { print $2 }' "$log")
  crashes=$(find "$build/artifacts/$target" -type f 2>/dev/null | wc -l)
  outcome="exit status ${status:-?}"
  [ "${status:-}" = 0 ] && [ "${executed:-0}" -ge "$runs" ] && outcome=complete
  rate=$(awk -v n="${executed:-0}" -v s="${seconds:-0}" 'BEGIN { if (s > 0) printf "%.0f", n / s; else print "?" }')
  echo "| $target | ${executed:-?} | ${seconds:-?} s | $rate | $crashes | $outcome | $(date -u -r "$log" '+%Y-%m-%d %H:%M') | ${commit:-?} |"
}

# The hand-written part under "## Notes" is kept when the table is made again.
write_table() {
  local notes=""
  [ -f "$result" ] && notes=$(sed -n '/^## Notes/,$p' "$result")
  {
    echo "# Fuzzing: 10 million inputs per target"
    echo
    echo "Made by \`bench/fuzz/run.sh\` (RUNS=$runs over WORKERS=$workers, -max_len=100000 (8192 for the CA framer), clang with AddressSanitizer and"
    echo "UndefinedBehaviorSanitizer, each target from the corpus that earlier runs left in build-fuzz/corpus)."
    echo
    echo "- machine: nproc $(nproc), $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo), shared with other work"
    echo
    echo "| target | inputs run | wall time | inputs/s | crashes | run | ended (UTC) | commit |"
    echo "|---|---:|---:|---:|---:|---|---|---|"
    for target in "${all_targets[@]}"; do table_row "$target"; done
    if [ -n "$notes" ]; then
      echo
      echo "$notes"
    fi
  } >"$result.new"
  mv "$result.new" "$result"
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
