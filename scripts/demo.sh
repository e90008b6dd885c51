#!/usr/bin/env bash
# Sets up, builds and serves the sample recording on http://127.0.0.1:${PORT:-8001}/sample.ts
# through systemd-socket-activate, one process per connection, until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
port="${PORT:-8001}"
scripts/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)" --target kalvinter
root=$(mktemp -d /tmp/kvdemo.XXXXXX)
mkdir -p "$root/etc"
echo "logfile = $root/log" > "$root/etc/kalvinter.conf"
echo "Open http://127.0.0.1:$port/sample.ts in VLC, mpv, ffplay or Kodi (log: $root/log)."
cd "$top/samples/recording"
KALVINTER_ROOT="$root" exec systemd-socket-activate -E KALVINTER_ROOT --inetd -a -l "127.0.0.1:$port" \
  "$top/build/kalvinter" -tsfile
