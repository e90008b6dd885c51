#!/usr/bin/env bash
# The README's "On the box" section followed word for word on an x86_64 box: a root holding a
# box image's userland (busybox, and a classic inetd with the C library it was built with,
# OpenBSD's, since Debian's busybox has no inetd applet), where every `sh` block of the section
# runs in order with the x86_64 package copied to /tmp as the section's scp line does. Then the
# two inetd lines the section shows must be the package's, the recording must come to curl byte
# for byte from http://box:8002/, the live port must answer (503: this box has no tuner), and
# VLC, run as nobody, must play the playlist URL the section gives.
# Debian has no opkg: /bin/opkg is this test's stand-in for the image's, as far as the section
# asks it (the architecture list of an x86_64 image, and an install that unpacks the package as
# opkg does, keeping a conffile that is there already).
# Needs root; runs in a PID namespace and a network namespace of its own (tests/isolated.sh,
# unshare --net), whose loopback has ports 8001 and 8002 free.
# Arguments: the .ipk for x86_64, the folder holding busybox and OpenBSD's inetd (build-deps).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../install/serving.sh"
readme=$here/../../README.md
ipk=$(realpath "$1")
deps=$(realpath "$2")
work=$(mktemp -d /tmp/kvreadme.XXXXXX)
root=$work/root
inetd_pid=
trap '[[ -n "$inetd_pid" ]] && kill "$inetd_pid" 2>/dev/null; umount "$root/proc" 2>/dev/null || true; rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  for log in "$work/inetd.log" "$root/tmp/kalvinter.log"; do [[ -f "$log" ]] && tail -n 20 "$log" >&2; done
  exit 1
}
ip link set lo up

# The box image: busybox with its applets, OpenBSD's inetd with its libraries, the user root
# (whom inetd looks up), an inetd.conf without our lines, /proc, /tmp and a recording.
mkdir -p "$root/bin" "$root/sbin" "$root/usr/bin" "$root/usr/sbin" "$root/etc" "$root/proc" "$root/tmp" "$root/media/hdd/movie"
cp "$deps/busybox/busybox" "$root/bin/busybox"
chroot "$root" /bin/busybox --install -s
cp "$deps/inetd/inetd" "$root/usr/sbin/inetd"
for library in $(ldd "$deps/inetd/inetd" | grep -oE '/[^ ]+'); do cp -L --parents "$library" "$root"; done
echo "# inetd.conf of the box image" >"$root/etc/inetd.conf"
echo "root:x:0:0:root:/home/root:/bin/sh" >"$root/etc/passwd"
echo "root:x:0:" >"$root/etc/group"
mount -t proc proc "$root/proc"
cp "$here/../../samples/recording/sample.ts" "$root/media/hdd/movie/"
cat >"$root/bin/opkg" <<'EOF'
#!/bin/sh
set -e
architectures="all any noarch x86_64 core2-64"
case "$1" in
  print-architecture)
    priority=1
    for architecture in $architectures; do
      echo "arch $architecture $priority"
      priority=$((priority + 5))
    done ;;
  install)
    rm -rf /tmp/opkg && mkdir -p /tmp/opkg/control /tmp/opkg/data && cd /tmp/opkg
    ar x "$2"
    [ "$(cat debian-binary)" = 2.0 ]
    tar -xzf control.tar.gz -C control
    architecture=$(sed -n 's/^Architecture: //p' control/control)
    case " $architectures " in
      *" $architecture "*) ;;
      *) echo "incompatible architecture $architecture" >&2; exit 1 ;;
    esac
    tar -xzf data.tar.gz -C data
    for conffile in $(cat control/conffiles); do
      if [ -e "$conffile" ]; then rm "data$conffile"; fi
    done
    cp -a data/. /
    echo "Installing kalvinter ($(sed -n 's/^Version: //p' control/control)) on root." ;;
  *) echo "opkg stand-in: $1 unknown" >&2; exit 1 ;;
esac
EOF
chmod 755 "$root/bin/opkg"
chroot "$root" /usr/sbin/inetd -d /etc/inetd.conf 2>"$work/inetd.log" &
inetd_pid=$!

# The section, and the scp line's copy.
section=$(awk '/^## On the box$/ { inside = 1; next } /^## / { inside = 0 } inside' "$readme")
[[ -n "$section" ]] || fail "the README has no section \"On the box\""
grep -q '^scp release/kalvinter_1.1_mips32el.ipk root@box:/tmp/$' <<<"$section" || fail "the section's scp line changed"
cp "$ipk" "$root/tmp/"
blocks=0
while IFS= read -r -d '' block; do
  echo "on the box:"
  sed 's/^/  # /' <<<"$block"
  chroot "$root" /bin/sh -ec "$block" || fail "the block above failed"
  blocks=$((blocks + 1))
done < <(awk '/^```sh$/ { inside = 1; next } /^```$/ && inside { inside = 0; printf "%c", 0; next } inside' <<<"$section")
((blocks == 2)) || fail "the section has $blocks sh blocks, not 2"
echo "ok: the section's $blocks sh blocks ran on the box"

shown=$(awk '/^```$/ { inside = !inside; next } inside && /^800[12] /' <<<"$section")
shipped=$(grep -E '^800[12] ' "$root/usr/share/kalvinter/inetd.conf")
[[ "$shown" == "$shipped" ]] || fail "the section's inetd lines are not the package's: $shown"
echo "ok: the section's two inetd lines are the package's"

# Beyond the section: a log, to show why should anything fail.
echo "logfile = /tmp/kalvinter.log" >>"$root/etc/kalvinter.conf"
for _ in $(seq 100); do listening 8002 && break; sleep 0.1; done
listening 8002 || fail "inetd does not listen on port 8002"
fetch_same http://127.0.0.1:8002/sample.ts "$root/media/hdd/movie/sample.ts" || fail "sample.ts"
live=$(curl --silent --output /dev/null --write-out '%{http_code}' http://127.0.0.1:8001/)
[[ "$live" == 503 ]] || fail "the live port answered $live, not 503"
echo "ok: http://box:8001/ answers 503 on this box without a tuner"

playlist=$(grep -oE 'http://box:8002/[a-z.0-9]+' <<<"$section" | head -n 1)
[[ "$playlist" == http://box:8002/playlist.m3u ]] || fail "the section gives $playlist as the playlist"
home=$work/vlc
mkdir -p "$home" && chmod 777 "$work" "$home"
# VLC refuses to run as root.
if ! output=$(HOME=$home timeout 120 setpriv --reuid=nobody --regid=nogroup --clear-groups \
  cvlc --play-and-exit --vout=dummy --aout=dummy "${playlist/box/127.0.0.1}" 2>&1); then
  fail "VLC: $output"
fi
grep -q "can't be opened" <<<"$output" && fail "VLC: $output"
(($(grep -c 'request GET /sample.ts ' "$root/tmp/kalvinter.log") == 2)) || fail "VLC did not ask for the playlist's recording"
echo "ok: VLC played ${playlist}"
