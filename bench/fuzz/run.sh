#!/usr/bin/env bash
# The fuzz targets of the request line, the configuration and the PSI run for 10 million
# inputs each (RUNS), one after the other, from the corpus that scripts/fuzz.sh grows, each
# under AddressSanitizer and UndefinedBehaviorSanitizer. Not part of CI: about an hour.
#   bench/fuzz/run.sh [TARGET...]     (default: request_fuzz config_fuzz psi_fuzz)
# Writes bench/results/fuzz.md: inputs run, time, inputs per second, crashes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
runs=${RUNS:-10000000}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(request_fuzz config_fuzz psi_fuzz)
build="$source_dir/build-fuzz"
result="$source_dir/bench/results/fuzz.md"

"$source_dir/scripts/setup.sh"
CXX=clang++ cmake -S "$source_dir" -B "$build" -DKV_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j2 >/dev/null

rows=()
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  log="$build/$target.bench.log"
  mkdir -p "$corpus" "$artifacts"
  echo "== $target: $runs inputs"
  start=$(date +%s.%N)
  status=0
  (cd "$build/fuzz" && "./$target" -runs="$runs" -max_len=100000 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus") >"$log" 2>&1 || status=$?
  end=$(date +%s.%N)
  executed=$(awk '/stat::number_of_executed_units/ { print $2 }' "$log")
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", b - a }')
  # libFuzzer stops at the first crash and leaves its input in the artifact folder.
  crashes=$(find "$artifacts" -type f | wc -l)
  ((status == 0)) || crashes=$((crashes > 0 ? crashes : 1))
  rate=$(awk -v n="${executed:-0}" -v s="$seconds" 'BEGIN { printf "%.0f", n / s }')
  rows+=("| $target | ${executed:-?} | $(printf '%.0f' "$seconds") s | $rate | $crashes | $(find "$corpus" -type f | wc -l) |")
  tail -n 4 "$log"
done

{
  echo "# Fuzzing: 10 million inputs per target"
  echo
  echo "Made by \`bench/fuzz/run.sh\` (RUNS=$runs, -max_len=100000, clang with AddressSanitizer and"
  echo "UndefinedBehaviorSanitizer, each target from the corpus that earlier runs left in build-fuzz/corpus)."
  echo
  echo "- date: $(date -u '+%Y-%m-%d %H:%M') UTC; commit $(git -C "$source_dir" rev-parse --short HEAD)"
  echo "- machine: nproc $(nproc), $(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo), shared with other work; load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  echo "| target | inputs run | time | inputs/s | crashes | corpus files after |"
  echo "|---|---:|---:|---:|---:|---:|"
  printf '%s\n' "${rows[@]}"
} >"$result"
cat "$result"
