#!/usr/bin/env bash
# Sets up, builds and runs the main job on a PC: the stand-in box plays the sample broadcast and
# zaps on its own every ${ZAP_SECONDS:-10} s; `kalvinter -ts` serves the live stream on
# 127.0.0.1:${LIVE_PORT:-8001} and `kalvinter -tsfile` the sample recording on 127.0.0.1:${FILE_PORT:-8002},
# each through systemd-socket-activate, one process per connection. Ctrl-C ends all of it.
# MAXVIEWERS (default 1) above 1 lets that many players watch at once, sharing the live stream.
# BUILD_DIR (default build) is the build folder to use, for example a sanitized one; its folder
# (log, configuration, the stand-in's sockets) is made in TMPDIR (default /tmp) and kept.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
build="${BUILD_DIR:-build}"
[[ $build = /* ]] || build="$top/$build"
live_port="${LIVE_PORT:-8001}"
file_port="${FILE_PORT:-8002}"
zap_seconds="${ZAP_SECONDS:-10}"
max_viewers="${MAXVIEWERS:-1}"
scripts/setup.sh
cmake -S . -B "$build" >/dev/null
cmake --build "$build" -j"$(nproc)" --target kalvinter boxsim boxctl boxdev

root=$(mktemp -d "${TMPDIR:-/tmp}/kvdemo.XXXXXX")
mkdir -p "$root/etc" "$root/tmp" "$root/run" "$root/usr/share/kalvinter"
# The browser's page and its script, where the installed program finds them.
cp -r "$top/dist/web" "$root/usr/share/kalvinter/web"
cat > "$root/etc/kalvinter.conf" <<CONFIG
logfile = $root/log
# With a priority list set, the URL key lang= picks the first audio stream.
audiochannelspriority = English
# Echo's H.264, AAC and AC-3 too.
modernstreams = 1
# The players show each channel's name.
servicename = 1
# The recordings' playlist lists this folder, and so does the live port's (for Kodi).
fileroot = $top/samples/recording
fileport = $file_port
# A browser plays the live stream at /watch, and lists the recordings there on the file port.
web = 1
# Above 1: that many players watch at once, sharing the live stream.
maxviewers = $max_viewers
CONFIG

pids=()
stop_all() {
  trap - EXIT INT TERM
  # The streaming processes first (children of the super-servers), then the rest.
  for pid in "${pids[@]}"; do pkill -TERM -P "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "Stopped; the log stays in $root/log."
}
trap stop_all EXIT INT TERM

# Started from its own folder by a relative name: the program ends processes whose first
# command-line word contains its name, and a checkout may sit in a folder so named.
(cd "$build/tools/boxsim" && exec ./boxsim --root "$root" --autozap "$zap_seconds" \
  "$top/samples/broadcast/broadcast.ts" >"$root/boxsim.out" 2>&1) &
pids+=($!)
for _ in $(seq 100); do [ -S "$root/run/boxsim/control" ] && break; sleep 0.05; done

# The stand-in's library is preloaded into the program only, not the super-server: a sanitized
# build's needs the sanitizers' runtime, which the super-server does not load. Such a build runs
# with the caller's sanitizer options; unset, they reach the program empty.
systemd-socket-activate -E KALVINTER_ROOT="$root" -E LD_PRELOAD="$build/tools/boxsim/libboxdev.so" \
  -E ASAN_OPTIONS -E UBSAN_OPTIONS --inetd -a -l "127.0.0.1:$live_port" "$build/kalvinter" -ts \
  2>"$root/live-superserver.out" &
pids+=($!)
(cd "$top/samples/recording" && KALVINTER_ROOT="$root" exec systemd-socket-activate -E KALVINTER_ROOT \
  -E ASAN_OPTIONS -E UBSAN_OPTIONS --inetd -a -l "127.0.0.1:$file_port" "$build/kalvinter" -tsfile \
  2>"$root/file-superserver.out") &
pids+=($!)

cat <<TEXT
The stand-in box plays Alpha, Bravo, Charlie, Delta and Echo and zaps every ${zap_seconds} s. Open:
  VLC:     vlc http://127.0.0.1:$live_port/
           the channel the box shows, following every zap (also to Echo's H.264 and back)
  mpv:     mpv http://127.0.0.1:$live_port/stablepids=1
  ffmpeg:  ffplay http://127.0.0.1:$live_port/stablepids=1   (or ffmpeg -i with the same URL)
           stablepids=1 keeps the PIDs the player chose at the start, so it follows every zap
           between services of the same codecs (Alpha to Delta); Echo's H.264 it does not show
  http://127.0.0.1:$live_port/lang=German      the German sound first (add &stablepids=1 for mpv, ffmpeg)
  http://127.0.0.1:$live_port/watch           in a browser (H.264 services play, MPEG-2 ones are named)
  http://127.0.0.1:$file_port/sample.ts        the sample recording
  http://127.0.0.1:$live_port/playlist.m3u     the live channel and the recordings as a playlist (Kodi's
                                               IPTV Simple: every zap followed, also to Echo; VLC, mpv)
  http://127.0.0.1:$file_port/playlist.m3u     the recordings as a playlist
$(if [ "$max_viewers" -gt 1 ]; then
  echo "Up to $max_viewers streams at once: live players share one stream, a request beyond gets 503."
else
  echo "One stream at a time: a new connection ends the one before (MAXVIEWERS=3 lets three watch together)."
fi)
Zap by hand:  (cd $build/tools/boxsim && ./boxctl --root $root zap next)
Log: $root/log.  Ctrl-C ends everything.
TEXT
wait
