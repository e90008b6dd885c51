#!/usr/bin/env bash
# Who may connect is the super-server's business: Debian's xinetd with the man page's
# `only_from` line serves a client from 127.0.0.2 and refuses one from 127.0.0.1, whose
# connection never reaches the program.
# Argument: the program.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
samples=$(cd "$here/../../samples" && pwd)
source "$here/../install/serving.sh"
program=$1
xinetd=$(command -v xinetd || echo /usr/sbin/xinetd)
root=$(mktemp -d /tmp/kvxinetd.XXXXXX)
trap 'stop_server; rm -rf "$root"' EXIT
mkdir -p "$root/etc" "$root/media"
cp "$samples/recording/sample.ts" "$root/media/sample.ts"
printf 'logfile = %s/log\nfileroot = %s/media\n' "$root" "$root" > "$root/etc/kalvinter.conf"

start_xinetd() {
  cat > "$root/xinetd.conf" <<CONF
service kvtest
{
    type        = UNLISTED
    port        = $1
    bind        = 127.0.0.1
    socket_type = stream
    protocol    = tcp
    wait        = no
    user        = $(id -un)
    server      = $program
    server_args = -tsfile
    only_from   = 127.0.0.2
    env         = KALVINTER_ROOT=$root
    log_type    = FILE $root/xinetd.log
    log_on_failure = HOST
}
CONF
  "$xinetd" -dontfork -pidfile "$root/xinetd.pid" -f "$root/xinetd.conf" 2>>"$root/xinetd.err" &
  server_pid=$!
}
serve_on_free_port start_xinetd

fetch_from() {
  local from=$1 out=$root/fetched
  curl --silent --max-time 60 --interface "$from" --output "$out" "http://127.0.0.1:$port/sample.ts"
}

if ! fetch_from 127.0.0.2 || ! cmp "$root/fetched" "$root/media/sample.ts"; then
  echo "FAIL: the client from 127.0.0.2 did not get the recording" >&2
  cat "$root/xinetd.log" "$root/xinetd.err" "$root/log" >&2 || true
  exit 1
fi
echo "ok: 127.0.0.2 got the recording byte for byte"

rm -f "$root/fetched"
if fetch_from 127.0.0.1; then
  echo "FAIL: the client from 127.0.0.1 was served" >&2
  exit 1
fi
if [[ -s "$root/fetched" ]]; then
  echo "FAIL: the client from 127.0.0.1 received $(stat -c %s "$root/fetched") bytes" >&2
  exit 1
fi
for _ in $(seq 50); do
  grep -q "FAIL: kvtest address from=127.0.0.1" "$root/xinetd.log" && break
  sleep 0.1
done
if ! grep -q "FAIL: kvtest address from=127.0.0.1" "$root/xinetd.log"; then
  echo "FAIL: xinetd logged no refusal for 127.0.0.1" >&2
  cat "$root/xinetd.log" >&2
  exit 1
fi
# One request in the program's log: the refused connection never started it.
if (($(grep -c $'\trequest ' "$root/log") != 1)); then
  echo "FAIL: the program was started for the refused client:" >&2
  cat "$root/log" >&2
  exit 1
fi
echo "ok: 127.0.0.1 was refused by xinetd and never reached the program"
