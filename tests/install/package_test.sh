#!/usr/bin/env bash
# The Debian package as an administrator gets it: installed with dpkg (the configuration
# files marked as such), its man page rendered by man without a warning, its systemd units
# accepted by systemd-analyze, and the sample recording served byte for byte by the
# installed program under the real xinetd (the shipped file, the recordings service on a
# loopback port) and under systemd-socket-activate (the shipped unit's command line and
# working directory). The package is purged at the end. Needs root; run it in a PID namespace
# of its own (tests/isolated.sh), as scripts/package.sh does. Argument: the .deb.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
samples=$(cd "$here/../../samples" && pwd)
source "$here/serving.sh"
deb=$1
if dpkg-query -W -f='${Status}' kalvinter 2>/dev/null | grep -q "install ok installed"; then
  echo "FAIL: a kalvinter package is installed already; this test would remove it" >&2
  exit 1
fi
work=$(mktemp -d /tmp/kvpackage.XXXXXX)
trap 'stop_server; dpkg --purge kalvinter >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
chmod 755 "$work"
cp "$samples/recording/sample.ts" "$work/sample.ts"

dpkg -i "$deb"
conffiles=$(dpkg-query -W -f='${Conffiles}' kalvinter)
for file in /etc/kalvinter.conf /etc/xinetd.d/kalvinter; do
  grep -q " $file " <<<"$conffiles" || { echo "FAIL: $file is not a configuration file of the package" >&2; exit 1; }
done
echo "ok: installed, with /etc/kalvinter.conf and /etc/xinetd.d/kalvinter as configuration files"

warnings=$(MANWIDTH=80 man --warnings=all -l /usr/share/man/man8/kalvinter.8.gz 2>&1 >/dev/null)
[[ -z "$warnings" ]] || { echo "FAIL: man warns: $warnings" >&2; exit 1; }
echo "ok: man -l renders kalvinter(8) without warnings"

units=/usr/lib/systemd/system
complaints=$(systemd-analyze verify "$units"/kalvinter.socket "$units"/kalvinter@.service \
  "$units"/kalvinter-file.socket "$units"/kalvinter-file@.service 2>&1) || true
[[ -z "$complaints" ]] || { echo "FAIL: systemd-analyze verify: $complaints" >&2; exit 1; }
echo "ok: systemd-analyze verify accepts the units and the installed program in them"

# xinetd: the shipped file with the recordings service turned on, on a free port of the
# loopback address; everything else as installed.
start_xinetd() {
  {
    printf 'defaults\n{\n    log_type = FILE %s/xinetd.log\n}\n' "$work"
    awk -v port="$1" '
      /^service / { inFile = ($2 == "kalvinter-file") }
      /^[ \t]*socket_type/ { print "    bind        = 127.0.0.1" }
      inFile && /^[ \t]*port[ \t]*=/ { print "    port        = " port; next }
      inFile && /^[ \t]*disable[ \t]*=/ { print "    disable     = no"; next }
      { print }' /etc/xinetd.d/kalvinter
  } >"$work/xinetd.conf"
  xinetd -dontfork -f "$work/xinetd.conf" -pidfile "$work/xinetd.pid" &
  server_pid=$!
}
serve_on_free_port start_xinetd
fetch_same "http://127.0.0.1:$port/$work/sample.ts" "$work/sample.ts"
stop_server

# systemd-socket-activate with the command line and working directory of kalvinter-file@.service.
command=$(sed -n 's/^ExecStart=//p' "$units/kalvinter-file@.service")
directory=$(sed -n 's/^WorkingDirectory=//p' "$units/kalvinter-file@.service")
start_socket_activate() {
  # shellcheck disable=SC2086  # the unit's command line is split into words as systemd does
  (cd "$directory" && exec systemd-socket-activate --inetd -a -l "127.0.0.1:$1" $command) &
  server_pid=$!
}
serve_on_free_port start_socket_activate
fetch_same "http://127.0.0.1:$port/${work#/}/sample.ts" "$work/sample.ts"
