#!/usr/bin/env bash
# The HLS fan-out (scripts/hls_fanout.sh) against the stand-in box: once the playlist holds three
# segments, 20 ffprobe clients, run as nobody, read it from nginx at once and each sees the video
# and the audio; the box serves one client all along, and once the script is told to stop
# nothing of it is left running. Run in a PID namespace of its own (isolated.sh).
set -euo pipefail
source_dir=$1
build_dir=$2
readonly viewers=20

work=$(mktemp -d /tmp/kvhlstest.XXXXXX)
chmod 755 "$work"
fail() {
  echo "FAIL: $*" >&2
  cat "$work/fanout.out" >&2 || true
  exit 1
}

source "$source_dir/tests/e2e/free_port.sh"
free_port live_port
free_port file_port
free_port hls_port
playlist="http://127.0.0.1:$hls_port/live.m3u8"

LIVE_PORT=$live_port FILE_PORT=$file_port HLS_PORT=$hls_port HLS_SECONDS=1 BUILD_DIR=$build_dir \
  "$source_dir/scripts/hls_fanout.sh" >"$work/fanout.out" 2>&1 &
fanout=$!

segments=0
for _ in $(seq 600); do
  kill -0 "$fanout" 2>/dev/null || fail "the fan-out ended"
  segments=$(curl -sf "$playlist" | grep -c '\.ts$' || true)
  ((segments >= 3)) && break
  sleep 0.1
done
((segments >= 3)) || fail "no three segments in the playlist after 60 s"

probes=()
for i in $(seq "$viewers"); do
  setpriv --reuid=65534 --regid=65534 --clear-groups \
    ffprobe -v error -show_entries stream=codec_type -of csv=p=0 "$playlist" >"$work/probe.$i" 2>&1 &
  probes+=($!)
done
for i in $(seq "$viewers"); do
  wait "${probes[$((i - 1))]}" || fail "ffprobe $i: $(cat "$work/probe.$i")"
  grep -qx 'video,*' "$work/probe.$i" || fail "ffprobe $i sees no video: $(cat "$work/probe.$i")"
  grep -qx 'audio,*' "$work/probe.$i" || fail "ffprobe $i sees no audio: $(cat "$work/probe.$i")"
done

# Only ffmpeg read the live stream: one program instance streams, whatever nginx served.
streaming=$(pgrep -c -x kalvinter || true)
((streaming == 1)) || fail "$streaming instances of the program run, not one: $(ps -eo pid,args)"

fanout_work=$(grep -o '/tmp/kvhls\.[A-Za-z0-9]*' "$work/fanout.out" | head -1)
kill -TERM "$fanout"
# Bounded: a script that hangs in its end fails here instead of holding the test.
ended() { [[ ! -e /proc/$1 || $(cut -d' ' -f3 "/proc/$1/stat") == Z ]]; }
for _ in $(seq 200); do
  ended "$fanout" && break
  sleep 0.1
done
ended "$fanout" || fail "the fan-out did not stop within 20 s: $(ps -eo pid,ppid,args)"
wait "$fanout" || true
# Everything but the namespace's first process, this shell and ps itself.
ps -eo pid=,ppid=,args= >"$work/processes"
left=$(awk -v self=$$ '$1 != 1 && $1 != self && $2 != self' "$work/processes")
[[ -z $left ]] || fail "left running: $left"
[[ -n $fanout_work && ! -e $fanout_work ]] || fail "the fan-out's folder ${fanout_work:-(not named)} is left"
rm -rf "$work"
echo "$viewers viewers saw video and audio"
