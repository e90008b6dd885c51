#!/usr/bin/env bash
# Fans the live stream out to many viewers past the box's CPU: one ffmpeg reads the live URL as
# one client of the box and copies it, without transcoding, into HLS segments of
# ${HLS_SECONDS:-2} s (a playlist of the last ${HLS_LIST_SIZE:-6}, older segments deleted) in a
# folder that nginx, with a prefix and configuration of its own, serves on
# ${HLS_ADDRESS:-127.0.0.1}:${HLS_PORT:-8003}; every viewer reads from nginx.
# Without LIVE_URL it first starts the demo (scripts/demo.sh: the stand-in box and the program
# on 127.0.0.1:${LIVE_PORT:-8001}, by default not zapping) and reads its live stream; with
# LIVE_URL=http://box:8001/stablepids=1 it reads a real box. Ctrl-C (or SIGTERM) ends all of it.
set -euo pipefail
cd "$(dirname "$0")/.."
live_port="${LIVE_PORT:-8001}"
hls_address="${HLS_ADDRESS:-127.0.0.1}"
hls_port="${HLS_PORT:-8003}"
segment_seconds="${HLS_SECONDS:-2}"
list_size="${HLS_LIST_SIZE:-6}"
# stablepids=1: the PIDs ffmpeg chose at the start stay across the box's zaps.
live_url="${LIVE_URL:-http://127.0.0.1:$live_port/stablepids=1}"
scripts/setup.sh

listening() { [[ -n $(ss -Htln "sport = :$1") ]]; }
if listening "$hls_port"; then
  echo "port $hls_port is in use; choose another with HLS_PORT" >&2
  exit 1
fi

# nginx's workers run as nobody: the folders and segments must be readable by every user.
umask 022
work=$(mktemp -d /tmp/kvhls.XXXXXX)
chmod 755 "$work"
mkdir "$work/hls" "$work/nginx"

pids=()
stop_all() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
  echo "Stopped."
}
trap stop_all EXIT INT TERM

if [[ -z ${LIVE_URL:-} ]]; then
  # The demo's folder (its log, the stand-in's sockets) lies in ours and goes with it.
  TMPDIR="$work" ZAP_SECONDS="${ZAP_SECONDS:-0}" LIVE_PORT="$live_port" scripts/demo.sh >"$work/demo.out" 2>&1 &
  pids+=($!)
  # The first run builds the program.
  for _ in $(seq 6000); do
    listening "$live_port" && break
    kill -0 "${pids[0]}" 2>/dev/null || { cat "$work/demo.out" >&2; exit 1; }
    sleep 0.1
  done
  listening "$live_port" || { echo "the demo does not listen on $live_port" >&2; exit 1; }
fi

# Segments and playlist are written under temporary names and renamed: nginx never serves half
# of one. The playlist's segments are named relative to it.
ffmpeg -nostdin -hide_banner -loglevel warning -i "$live_url" -map 0:v -map 0:a -c copy \
  -f hls -hls_time "$segment_seconds" -hls_list_size "$list_size" -hls_flags delete_segments+temp_file \
  -hls_segment_filename "$work/hls/live%05d.ts" "$work/hls/live.m3u8" 2>"$work/ffmpeg.out" &
pids+=($!)

cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types {
    application/vnd.apple.mpegurl m3u8;
    video/mp2t ts;
  }
  server {
    listen $hls_address:$hls_port;
    root $work/hls;
    # The playlist changes with every segment; a segment never does.
    location ~ \.m3u8\$ { add_header Cache-Control no-cache; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" -g 'daemon off;' &
pids+=($!)

cat <<TEXT
ffmpeg reads $live_url once; nginx serves it to every viewer:
  http://$hls_address:$hls_port/live.m3u8   (VLC, mpv, ffplay, Safari, hls.js)
The first segments come after a few seconds. Logs: $work/ffmpeg.out, $work/nginx/error.log
Ctrl-C ends everything.
TEXT
# Whichever ends first (ffmpeg when the stream ends, nginx on an error) ends the rest.
wait -n
