#!/bin/sh
# Makes broadcast.ts beside this script: a constant-rate transport stream of about 20 seconds
# with three services, each with MPEG-2 video that shows the service's name over its own
# test picture, and two MPEG audio streams (English and German, each its own tone).
#   service  program  PMT PID  video  audio eng  audio deu  picture
#   Alpha       1     0x1000   0x101  0x102 440  0x103 660  colour bars with counters
#   Bravo       2     0x1001   0x201  0x202 550  0x203 825  SMPTE bars
#   Charlie     3     0x1002   0x301  0x302 330  0x303 495  rotating colour wheel
# Needs ffmpeg. Without a usable font the names are left out; the pictures still differ.
set -eu
cd "$(dirname "$0")"
seconds=20
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf

label() {
  if [ -r "$font" ]; then
    echo ",drawtext=fontfile=$font:text=$1:fontsize=56:fontcolor=white:box=1:boxcolor=black@0.6:x=(w-text_w)/2:y=(h-text_h)/2"
  fi
}

ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i "testsrc=size=320x240:rate=25$(label Alpha)" \
  -f lavfi -i "smptebars=size=320x240:rate=25$(label Bravo)" \
  -f lavfi -i "testsrc2=size=320x240:rate=25,hue=H=2*PI*t/5$(label Charlie)" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000" \
  -f lavfi -i "sine=frequency=660:sample_rate=48000" \
  -f lavfi -i "sine=frequency=550:sample_rate=48000" \
  -f lavfi -i "sine=frequency=825:sample_rate=48000" \
  -f lavfi -i "sine=frequency=330:sample_rate=48000" \
  -f lavfi -i "sine=frequency=495:sample_rate=48000" \
  -map 0:v -map 3:a -map 4:a -map 1:v -map 5:a -map 6:a -map 2:v -map 7:a -map 8:a \
  -t "$seconds" \
  -c:v mpeg2video -b:v 160k -maxrate 320k -bufsize 640k -g 12 -bf 0 -pix_fmt yuv420p \
  -c:a mp2 -b:a 48k -ac 1 \
  -metadata:s:1 language=eng -metadata:s:2 language=deu \
  -metadata:s:4 language=eng -metadata:s:5 language=deu \
  -metadata:s:7 language=eng -metadata:s:8 language=deu \
  -streamid 0:0x101 -streamid 1:0x102 -streamid 2:0x103 \
  -streamid 3:0x201 -streamid 4:0x202 -streamid 5:0x203 \
  -streamid 6:0x301 -streamid 7:0x302 -streamid 8:0x303 \
  -program title=Alpha:program_num=1:st=0:st=1:st=2 \
  -program title=Bravo:program_num=2:st=3:st=4:st=5 \
  -program title=Charlie:program_num=3:st=6:st=7:st=8 \
  -mpegts_transport_stream_id 1 -mpegts_original_network_id 1 \
  -muxrate 1400k -pcr_period 40 \
  -f mpegts broadcast.ts
ls -l broadcast.ts
