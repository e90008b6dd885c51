#!/usr/bin/env bash
# A box's package as the box runs it: the .ipk unpacked as opkg unpacks it (an ar archive of
# debian-binary, control.tar.gz and data.tar.gz, read with libarchive as opkg reads it) into an
# otherwise empty root, with no library and nothing of this machine's /usr; the program in it
# started per connection by a real classic inetd (OpenBSD's, with the inetd.conf format of the
# boxes' busybox inetd) through chroot and the statically linked qemu-user of its CPU (x86_64
# runs as it is). Recordings are streamed to curl byte for byte, whole and in a range; the
# refusals answer as they should (outside fileroot, missing, malformed, live without the box's
# devices); authfile's passwords are checked in each scheme ($6$, $5$, $y$). Under qemu, every
# file the program touches is traced: nothing of name lookups, shared libraries or locales.
# Needs root; run it in a PID namespace of its own (tests/isolated.sh), as scripts/release.sh
# does. Arguments: the .ipk, its CPU, the folder of qemu-<cpu>-static and of OpenBSD's inetd.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
samples=$(cd "$here/../../samples" && pwd)
source "$here/../install/serving.sh"
ipk=$(realpath "$1")
cpu=$2
deps=$(realpath "$3")
declare -A qemu_of=([mipsel]=qemu-mipsel [arm]=qemu-arm [aarch64]=qemu-aarch64 [powerpc]=qemu-ppc [mips]=qemu-mips)
work=$(mktemp -d /tmp/kvbox.XXXXXX)
root=$work/root
trap 'stop_server; umount "$root/proc" 2>/dev/null || true; rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  for log in "$root/kalvinter.log" "$work/inetd.log"; do [[ -f "$log" ]] && tail -n 30 "$log" >&2; done
  exit 1
}

# The package, unpacked as opkg does.
mkdir -p "$work/ipk" "$work/control" "$root"
members=$(bsdtar -tf "$ipk" | tr '\n' ' ')
[[ "$members" == "debian-binary control.tar.gz data.tar.gz " ]] || fail "the .ipk holds $members"
bsdtar -xf "$ipk" -C "$work/ipk"
[[ "$(cat "$work/ipk/debian-binary")" == 2.0 ]] || fail "debian-binary is not 2.0"
bsdtar -xzf "$work/ipk/control.tar.gz" -C "$work/control"
architecture=$(sed -n 's/^Architecture: //p' "$work/control/control")
grep -qx 'Package: kalvinter' "$work/control/control" || fail "control names no package kalvinter"
bsdtar -xzf "$work/ipk/data.tar.gz" -C "$root"
[[ "$(cat "$work/control/conffiles")" == /etc/kalvinter.conf && -f "$root/etc/kalvinter.conf" ]] ||
  fail "/etc/kalvinter.conf is not the package's conffile"
for file in usr/bin/kalvinter usr/share/man/man8/kalvinter.8.gz usr/share/kalvinter/inetd.conf; do
  [[ -f "$root/$file" ]] || fail "the package has no /$file"
done
[[ "$(stat -c %U:%a "$root/usr/bin/kalvinter")" == root:755 ]] || fail "/usr/bin/kalvinter is not root's, mode 755"
description=$(file -b "$root/usr/bin/kalvinter")
[[ "$description" == *"statically linked"*stripped* && "$description" != *"not stripped"* ]] ||
  fail "the program is $description"
echo "ok: $(basename "$ipk") ($architecture) unpacks as opkg unpacks it: $description"

# The rest of the root: what any box has (/proc, /tmp), the recordings and the CPU's emulator.
mkdir -p "$root/proc" "$root/tmp" "$root/media/hdd/movie"
mount -t proc proc "$root/proc"
cp "$samples/recording/sample.ts" "$samples/broadcast/broadcast.ts" "$root/media/hdd/movie/"
echo "secret" >"$root/etc/secret.ts"
run=(/usr/bin/kalvinter)
if [[ -n "${qemu_of[$cpu]:-}" ]]; then
  cp "$deps/qemu/${qemu_of[$cpu]}-static" "$root/qemu"
  # Every process's system calls, one file per process (%d: its id).
  run=(/qemu -strace -D /trace-%d.log /usr/bin/kalvinter)
fi
cat >>"$root/etc/kalvinter.conf" <<EOF
fileroot = /media/hdd/movie
logfile = /kalvinter.log
EOF

# The package's own inetd lines, on free loopback ports, started through chroot.
start_inetd() {
  local live=$(($1 + 1))
  if listening "$live"; then
    server_pid=
    return 0
  fi
  sed -n 's/^\(800[12]\) \(.*\) \/usr\/bin\/kalvinter kalvinter \(-ts.*\)$/\1 \2 \3/p' \
    "$root/usr/share/kalvinter/inetd.conf" | while read -r service socket protocol wait user mode; do
    [[ "$service" == 8001 ]] && service=$live || service=$1
    echo "127.0.0.1:$service $socket $protocol $wait $user /usr/sbin/chroot chroot $root ${run[*]} $mode"
  done >"$work/inetd.conf"
  (($(wc -l <"$work/inetd.conf") == 2)) || fail "the package's inetd.conf has not the two lines"
  "$deps/inetd/inetd" -d "$work/inetd.conf" 2>>"$work/inetd.log" &
  server_pid=$!
}
serve_on_free_port start_inetd || fail "inetd did not come up"
url=http://127.0.0.1:$port
live_url=http://127.0.0.1:$((port + 1))

fetch_same "$url/sample.ts" "$root/media/hdd/movie/sample.ts" || fail "sample.ts"
fetch_same "$url/broadcast.ts" "$root/media/hdd/movie/broadcast.ts" || fail "broadcast.ts"
curl --silent --range 100000-299999 --output "$work/range" "$url/broadcast.ts"
cmp "$work/range" <(tail -c +100001 "$root/media/hdd/movie/broadcast.ts" | head -c 200000) || fail "a range differs"
echo "ok: a range of broadcast.ts is its bytes 100000-299999"

status() { curl --silent --output /dev/null --write-out '%{http_code}' "$@"; }
# The status line a raw request gets.
raw_status() {
  exec 3<>"/dev/tcp/127.0.0.1/$1"
  printf '%s\r\n\r\n' "$2" >&3
  head -n 1 <&3 | cut -d' ' -f2
  exec 3<&-
}
while IFS='|' read -r expected what request; do
  if [[ "$request" == RAW* ]]; then got=$(raw_status "$port" "${request#RAW }"); else got=$(status "$request"); fi
  [[ "$got" == "$expected" ]] || fail "$what: $got instead of $expected"
  echo "ok: $what: $got"
done <<EOF
400|a path outside fileroot|$url//etc/secret.ts
400|a recording that does not exist|$url/missing.ts
400|a request that is not HTTP|RAW BREW /sample.ts
503|a live request without the box's devices|$live_url/
EOF

# authfile with one user per scheme; the config is read again by every process.
printf '%s\n' 'alice:$6$kalvinterSalt1$pd0PDb8TQjfHg5YWaF1KPWizepTC.gD7j6/AZulqiNNVYtjspo/6s9uDleb23iuo8MrsAkF7.PPcE7RlnEo1g.' \
  'carol:$5$kalvinterSalt5$fIyWXY6jr1gIbUCa7amS6PblZW3KxciUd3b.JL5jO/3' \
  'dave:$y$j9T$kalvinterSaltY12$nhQlsUxDciSP7nBhLFJJIyaIOWzRLp4aDaQ6UXOs5x5' >"$root/etc/kalvinter.users"
chmod 600 "$root/etc/kalvinter.users"
echo "authfile = /etc/kalvinter.users" >>"$root/etc/kalvinter.conf"
sample=$url/sample.ts
while IFS='|' read -r expected what credentials; do
  got=$(status ${credentials:+--user "$credentials"} "$sample")
  [[ "$got" == "$expected" ]] || fail "authfile, $what: $got instead of $expected"
  echo "ok: authfile, $what: $got"
done <<EOF
401|no credentials|
200|\$6\$ password|alice:open sesame
200|\$5\$ password|carol:open sesame
200|\$y\$ password|dave:hunter2
401|wrong \$y\$ password|dave:hunter3
EOF
grep -q 'passwords cannot be checked' "$root/kalvinter.log" && fail "the log says passwords cannot be checked"

if [[ -n "${qemu_of[$cpu]:-}" ]]; then
  # What the processes opened, asked or connected to: the files of the configuration, the
  # recordings, the log and /proc, never a library, a locale, a name service or its files.
  touched=$(cat "$root"/trace-*.log | grep -oE '^[0-9]+ (open|openat|stat|lstat|statx|newfstatat|fstatat64|stat64|lstat64|access|faccessat|readlink|readlinkat|execve|connect|socket)\(.*' |
    grep -oE '"/[^"]*"|socket\([A-Z_]+' | tr -d '"' | sed -E 's#^/proc/[0-9]+/#/proc/N/#' | sort -u)
  forbidden=$(grep -E '\.so|/lib|locale|gconv|nsswitch|resolv|/etc/hosts|passwd|group|nscd|socket\((AF|PF)_INET' <<<"$touched" || true)
  [[ -z "$forbidden" ]] || fail "the program touched $(tr '\n' ' ' <<<"$forbidden")"
  echo "ok: the program touched only: $(tr '\n' ' ' <<<"$touched")"
fi
