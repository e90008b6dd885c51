#!/usr/bin/env bash
# Every test once more, unit and process-level, against the AddressSanitizer and
# UndefinedBehaviorSanitizer build: the process-level tests start the sanitized program, so a
# memory fault on a real request path fails here. A fault aborts the program (status 134),
# which no test takes for one of the program's own exit statuses. The stand-in box's library
# is preloaded ahead of the sanitizer runtime, hence verify_asan_link_order=0. Each test that
# starts the program does so in a PID namespace of its own (tests/isolated.sh), so they run in
# parallel and beside other checkouts' tests.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-sanitize -DKV_TESTS=ON -DKV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-sanitize -j"$(nproc)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:verify_asan_link_order=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure -j"$(nproc)"
