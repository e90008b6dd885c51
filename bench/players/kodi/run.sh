#!/usr/bin/env bash
# Kodi trial: Kodi 20 with the IPTV Simple client (Debian's kodi and kodi-pvr-iptvsimple), headless
# under Xvfb with a PulseAudio null sink (without a sound output Kodi waits 10 s before it plays)
# and a fresh profile, adds the stand-in box by one playlist URL and is driven over its JSON-RPC
# (trial.py): channel start, zap to picture MPEG-2 -> MPEG-2, MPEG-2 -> H.264 and back, judged by
# Kodi's own screenshots, and a recording's duration and seek.
#
# Usage: bash bench/players/kodi/run.sh [BUILD_DIR]   (needs root: the program runs in a PID
#        namespace of its own, tests/isolated.sh, out of reach of other instances on the machine)
# Settings through the environment:
#   PLAYLIST=box       Kodi reads the live port's /playlist.m3u, with `fileport` set (live channel
#                      and recordings); PLAYLIST=stablepids=1 (or any live URL keys, "" for none)
#                      gives Kodi a playlist of its own with that live URL, the file port's
#                      playlist then read by nobody
#   MIMETYPE=1         with PLAYLIST other than box: 0 leaves #KODIPROP:mimetype=video/mp2t out
#   STARTS=3           channel starts measured
#   ZAPS="Bravo Echo Alpha Charlie Echo Bravo"  the zaps in turn, from Alpha
#   ZAP_WAIT=12        seconds a zap's new picture is waited for
#   RESULTS=-          where trial.py's report goes (default: printed; a file name appends to it)
#   KEEP=1             keep the temporary folder (Kodi's log, the screenshots, the program's log)
# Installs kodi, kodi-pvr-iptvsimple, xvfb and pulseaudio when they are missing.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
build=$(cd "${1:-$repo/build}" && pwd)
if [[ -z ${KV_KODI_ISOLATED:-} ]]; then
  missing=()
  for tool in kodi Xvfb pulseaudio ffmpeg systemd-socket-activate; do command -v "$tool" >/dev/null || missing+=("$tool"); done
  if ((${#missing[@]})); then
    apt-get -o DPkg::Lock::Timeout=900 install -y --no-install-recommends kodi kodi-pvr-iptvsimple xvfb pulseaudio ffmpeg systemd
  fi
  cmake --build "$build" --target kalvinter boxsim boxdev boxctl -j2 >/dev/null
  export KV_KODI_LOAD_START
  KV_KODI_LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
  KV_KODI_ISOLATED=1 exec "$repo/tests/isolated.sh" bash "${BASH_SOURCE[0]}" "$build"
fi

tools=$build/tools/boxsim
work=$(mktemp -d /tmp/kodi-trial.XXXXXX)
pids=()
cleanup() {
  # Kodi first (it holds the stream), then the servers and the box.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; wait "${pids[i]}" 2>/dev/null || true; done
  if [[ ${KEEP:-0} == 1 ]]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
live_port=$(free_port)
file_port=$(free_port)
web_port=$(free_port)

# Recordings: the sample at the top, a minute of MPEG-2 in a folder.
mkdir -p "$work/etc" "$work/tmp" "$work/recordings/Trial"
cp "$repo/samples/recording/sample.ts" "$work/recordings/"
ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i "testsrc=size=320x240:rate=25:duration=60" \
  -f lavfi -i "sine=frequency=1000:sample_rate=48000:duration=60" -c:v mpeg2video -b:v 800k -g 12 \
  -c:a mp2 -b:a 128k "$work/recordings/Trial/A minute.ts"
cat >"$work/etc/kalvinter.conf" <<CONFIG
logfile = $work/kalvinter.log
modernstreams = 1
fileroot = $work/recordings
fileport = $file_port
CONFIG

(cd "$tools" && exec ./boxsim --root "$work" --service Alpha "$repo/samples/broadcast/broadcast.ts" >"$work/boxsim.out" 2>&1) &
pids+=($!)
for _ in $(seq 100); do [ -S "$work/run/boxsim/control" ] && break; sleep 0.05; done
systemd-socket-activate -E KALVINTER_ROOT="$work" -E LD_PRELOAD="$tools/libboxdev.so" --inetd -a \
  -l "127.0.0.1:$live_port" "$build/kalvinter" -ts 2>"$work/live-superserver.out" &
pids+=($!)
(cd "$work/recordings" && KALVINTER_ROOT="$work" exec systemd-socket-activate -E KALVINTER_ROOT --inetd -a \
  -l "127.0.0.1:$file_port" "$build/kalvinter" -tsfile 2>"$work/file-superserver.out") &
pids+=($!)

# A fresh profile: the web server for JSON-RPC, screenshots without a question, PulseAudio.
home=$work/home
mkdir -p "$home/.kodi/userdata/addon_data/pvr.iptvsimple" "$work/shots" "$work/xdg"
chmod 700 "$work/xdg"
cat >"$home/.kodi/userdata/guisettings.xml" <<SETTINGS
<settings version="2">
  <setting id="services.webserver">true</setting>
  <setting id="services.webserverport">$web_port</setting>
  <setting id="services.webserverauthentication">true</setting>
  <setting id="services.webserverusername">kodi</setting>
  <setting id="services.webserverpassword">trial</setting>
  <setting id="debug.screenshotpath">$work/shots/</setting>
</settings>
SETTINGS
cat >"$home/.kodi/userdata/advancedsettings.xml" <<SETTINGS
<advancedsettings version="1.0">
  <splash>false</splash>
</advancedsettings>
SETTINGS
playlist_url="http://127.0.0.1:$live_port/playlist.m3u"
if [[ ${PLAYLIST-box} != box ]]; then
  playlist_url=$work/live.m3u
  mimetype='#KODIPROP:mimetype=video/mp2t\n'
  [[ ${MIMETYPE:-1} == 1 ]] || mimetype=
  printf "#EXTM3U\n#EXTINF:-1 tvg-name=\"Live\",Live\n$mimetype%s\n" "http://127.0.0.1:$live_port/$PLAYLIST" >"$playlist_url"
fi
path_type=1
[[ $playlist_url == /* ]] && path_type=0
# The add-on takes its first instance's settings from here at its first start.
cat >"$home/.kodi/userdata/addon_data/pvr.iptvsimple/settings.xml" <<SETTINGS
<settings version="2">
  <setting id="m3uPathType">$path_type</setting>
  <setting id="m3uPath">$playlist_url</setting>
  <setting id="m3uUrl">$playlist_url</setting>
  <setting id="m3uCache">false</setting>
</settings>
SETTINGS

display=:$((100 + RANDOM % 800))
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.out" 2>&1 &
pids+=($!)
export HOME=$home XDG_RUNTIME_DIR=$work/xdg DISPLAY=$display
pulseaudio --daemonize=no --exit-idle-time=-1 -n --load=module-null-sink --load=module-native-protocol-unix \
  >"$work/pulseaudio.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
# Kodi's binary itself: Debian's /usr/bin/kodi wrapper restarts it after a crash.
kodi_bin=(/usr/lib/*/kodi/kodi.bin)
"${kodi_bin[0]}" --standalone -fs --windowing=x11 --audio-backend=pulseaudio >"$work/kodi.out" 2>&1 &
pids+=($!)

KODI_RPC="http://127.0.0.1:$web_port/jsonrpc" KODI_AUTH=kodi:trial SHOTS=$work/shots \
  BOXCTL="$tools/boxctl --root $work" BROADCAST=$repo/samples/broadcast/broadcast.ts \
  RECORDINGS=$work/recordings PROGRAM_LOG=$work/kalvinter.log PLAYLIST=${PLAYLIST-box} MIMETYPE=${MIMETYPE:-1} \
  LOAD_START=${KV_KODI_LOAD_START:-} COMMIT=$(git -C "$repo" rev-parse --short HEAD) \
  KODI_VERSION="$(dpkg-query -W -f '${Version}' kodi), IPTV Simple $(dpkg-query -W -f '${Version}' kodi-pvr-iptvsimple)" \
  python3 "$repo/bench/players/kodi/trial.py"
