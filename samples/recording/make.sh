#!/usr/bin/env bash
# Makes sample.ts beside this script: a 6 second MPEG transport stream with one program holding
# MPEG-2 video (test pattern, 320x240, 25 fps) and MPEG-1 Layer II audio (sine, 48 kHz stereo) tagged
# with the ISO 639 language "eng". Fixed sizes, rates and bitexact flags so that a rerun gives the
# same file with the same ffmpeg build (Debian 12's ffmpeg 5.1 made the committed one).
# Layout: service id 1 (provider "kv-sample", name "Sample"), PMT on PID 0x1000, video on PID 0x100,
# audio on PID 0x101. Usage: bash make.sh [output.ts]   (default: sample.ts beside this script)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-"$here/sample.ts"}
duration=6

ffmpeg -nostdin -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc=size=320x240:rate=25:duration=$duration" \
  -f lavfi -i "sine=frequency=1000:sample_rate=48000:duration=$duration" \
  -map 0:v:0 -map 1:a:0 \
  -c:v mpeg2video -b:v 800k -maxrate 800k -bufsize 1835k -g 12 -bf 2 -pix_fmt yuv420p \
  -c:a mp2 -b:a 128k -ac 2 -ar 48000 \
  -metadata:s:a:0 language=eng \
  -fflags +bitexact -flags:v +bitexact -flags:a +bitexact \
  -f mpegts -mpegts_service_id 1 -mpegts_pmt_start_pid 0x1000 -mpegts_start_pid 0x100 \
  -metadata service_provider=kv-sample -metadata service_name=Sample \
  "$out"
