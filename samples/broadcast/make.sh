#!/usr/bin/env bash
# Makes broadcast.ts beside this script: a constant-rate transport stream of about 20 seconds
# with six services, each with video that shows the service's name over its own test picture
# and two audio streams (each its own tone). Service n has its PMT on PID 0x1000 + n - 1, its
# video on 0x(n)01 and its audio on 0x(n)02 and 0x(n)03. Video is MPEG-2 and audio MPEG-1 layer 2
# unless the table says otherwise.
#   service  program  PMT PID  video  audio 1         audio 2         picture
#   Alpha       1     0x1000   0x101  0x102 eng 440   0x103 deu 660   colour bars with counters
#   Bravo       2     0x1001   0x201  0x202 eng 550   0x203 deu 825   SMPTE bars
#   Charlie     3     0x1002   0x301  0x302 eng 330   0x303 deu 495   rotating colour wheel
#   Delta       4     0x1003   0x401  0x402 eng 385   0x403 deu 578   Mandelbrot set
#   Echo        5     0x1004   0x501  0x502 deu 440   0x503 eng 550   RGB test pattern
#                              H.264  AAC             AC-3, as DVB sends it (private data with
#                                                     an AC-3 descriptor)
#   Foxtrot     6     0x1005   0x601  0x602 eng 660   0x603 deu 770   moving test picture
#                              H.264  AC-3, as Echo's AAC
# Delta's audio streams name 58 languages each (their own first), so that its PMT section
# (about 500 bytes) spans three packets.
# A service is one line of the table below: name, lavfi picture[:video codec], then its audio
# streams as frequency:language[:codec]. Needs ffmpeg with libx264. Without a usable font the
# names are left out.
set -euo pipefail
cd "$(dirname "$0")"
seconds=20
font=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf

# The stream's own language, then 57 more.
many_languages() {
  local list=$1 code
  for code in fra ita spa por nld dan swe nor fin isl pol ces slk slv hrv srp bos mkd bul ron hun ell tur \
              rus ukr bel lit lav est gle cym gla eus cat glg ltz mlt sqi hye kat aze kaz uzb tgk kir \
              tuk mon ara heb fas urd hin ben tam tel kan mal; do
    list="$list,$code"
  done
  echo "$list"
}

services=(
  "Alpha|testsrc=size=320x240:rate=25|440:eng 660:deu"
  "Bravo|smptebars=size=320x240:rate=25|550:eng 825:deu"
  "Charlie|testsrc2=size=320x240:rate=25,hue=H=2*PI*t/5|330:eng 495:deu"
  "Delta|mandelbrot=size=320x240:rate=25|385:$(many_languages eng) 578:$(many_languages deu)"
  "Echo|rgbtestsrc=size=320x240:rate=25:h264|440:deu:aac 550:eng:ac3"
  "Foxtrot|testsrc2=size=320x240:rate=25:h264|660:eng:ac3 770:deu:aac"
)

# Encoder options by codec, for one output stream.
codec_options() {
  local index=$1 codec=$2
  case "$codec" in
    mpeg2) echo "-c:$index mpeg2video -b:$index 160k -maxrate:$index 320k -bufsize:$index 640k -g:$index 12 -bf:$index 0" ;;
    h264) echo "-c:$index libx264 -preset:$index veryfast -profile:$index main -b:$index 200k -maxrate:$index 320k -bufsize:$index 640k -g:$index 12 -bf:$index 0" ;;
    mp2) echo "-c:$index mp2 -b:$index 48k -ac:$index 1" ;;
    aac) echo "-c:$index aac -b:$index 64k -ac:$index 1" ;;
    ac3) echo "-c:$index ac3 -b:$index 96k -ac:$index 1" ;;
  esac
}

label() {
  if [ -r "$font" ]; then
    echo ",drawtext=fontfile=$font:text=$1:fontsize=56:fontcolor=white:box=1:boxcolor=black@0.6:x=(w-text_w)/2:y=(h-text_h)/2"
  fi
}

inputs=()
outputs=()
input=0
output=0
number=0
for service in "${services[@]}"; do
  IFS='|' read -r name picture audio <<<"$service"
  number=$((number + 1))
  program="title=$name:program_num=$number"
  video_codec=mpeg2
  if [[ "$picture" == *:h264 ]]; then
    video_codec=h264
    picture=${picture%:h264}
  fi
  inputs+=(-f lavfi -i "$picture$(label "$name")")
  # shellcheck disable=SC2207
  outputs+=(-map "$input:v" -streamid "$output:$(printf '0x%x01' "$number")" $(codec_options "$output" "$video_codec"))
  program="$program:st=$output"
  input=$((input + 1))
  output=$((output + 1))
  track=2
  for stream in $audio; do
    IFS=':' read -r frequency language audio_codec <<<"$stream"
    inputs+=(-f lavfi -i "sine=frequency=$frequency:sample_rate=48000")
    # shellcheck disable=SC2207
    outputs+=(-map "$input:a" -streamid "$output:$(printf '0x%x%02x' "$number" "$track")"
              "-metadata:s:$output" "language=$language" $(codec_options "$output" "${audio_codec:-mp2}"))
    program="$program:st=$output"
    input=$((input + 1))
    output=$((output + 1))
    track=$((track + 1))
  done
  outputs+=(-program "$program")
done

ffmpeg -hide_banner -loglevel error -y "${inputs[@]}" "${outputs[@]}" \
  -t "$seconds" -pix_fmt yuv420p \
  -mpegts_transport_stream_id 1 -mpegts_original_network_id 1 -mpegts_flags system_b \
  -muxrate 2700k -pcr_period 40 \
  -f mpegts broadcast.ts
ls -l broadcast.ts
