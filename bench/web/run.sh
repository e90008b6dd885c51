#!/usr/bin/env bash
# Measures the live page in headless Chromium against the stand-in box (bench/web/measure.py):
# time from page load to the first picture, the browser's CPU while it plays, and zap to
# picture; in a PID namespace of its own. RUNS (default 5) page loads, PLAY_SECONDS (default 20)
# of playing each. BUILD_DIR (default build). Prints the table for bench/results/web.md.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${BUILD_DIR:-build}"
[[ $build = /* ]] || build="$PWD/$build"
cmake --build "$build" --target kalvinter boxsim boxctl boxdev >/dev/null
web_dir=$(sed -n 's/^KV_WEB_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
web_dir="${web_dir:-/usr/share/kalvinter/web}"
exec tests/isolated.sh /usr/bin/python3 bench/web/measure.py "$PWD" "$build" "$web_dir" "${RUNS:-5}" "${PLAY_SECONDS:-20}"
