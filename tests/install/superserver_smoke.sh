#!/usr/bin/env bash
# The program under a real super-server (systemd-socket-activate, one process per
# connection) streams two recordings to curl byte for byte: the small sample and the
# broadcast capture, several times the ring's size. Each process ends its log with EXIT.
# Arguments: [emulator words...] program   (a cross build passes qemu-user and its library folder)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
samples=$(cd "$here/../../samples" && pwd)
source "$here/serving.sh"
program=${*: -1}
emulator=("${@:1:$#-1}")
root=$(mktemp -d /tmp/kvsmoke.XXXXXX)
trap 'stop_server; rm -rf "$root"' EXIT
mkdir -p "$root/etc"
echo "logfile = $root/log" > "$root/etc/kalvinter.conf"

start_socket_activate() {
  (cd "$samples" && KALVINTER_ROOT="$root" exec systemd-socket-activate -E KALVINTER_ROOT --inetd -a \
    -l "127.0.0.1:$1" "${emulator[@]}" "$program" -tsfile 2>>"$root/superserver.log") &
  server_pid=$!
}
serve_on_free_port start_socket_activate
fetch_same "http://127.0.0.1:$port/recording/sample.ts" "$samples/recording/sample.ts"
fetch_same "http://127.0.0.1:$port/broadcast/broadcast.ts" "$samples/broadcast/broadcast.ts"
# The last process may still be writing its last line when curl has seen the close.
for _ in $(seq 50); do
  (($(grep -c $'\tEXIT$' "$root/log") == 2)) && break
  sleep 0.1
done
if (($(grep -c $'\tEXIT$' "$root/log") != 2)); then
  echo "FAIL: two streams, but the log does not end them both with EXIT:" >&2
  cat "$root/log" "$root/superserver.log" >&2
  exit 1
fi
echo "ok: both processes logged EXIT"
