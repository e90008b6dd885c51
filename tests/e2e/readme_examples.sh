#!/usr/bin/env bash
# The README's examples as a new user runs them: its first command (scripts/demo.sh, the stand-in
# box with the program under systemd-socket-activate), then every URL of the block marked
# `<!-- example: urls -->` (streams played by ffprobe run as nobody, pages and playlists fetched by
# curl), then the `authfile` and configuration blocks as written, with each curl line of the
# `auth` block answered with the status its comment gives. `box` becomes the demo's address, the
# example's folders folders of this test. Run in a PID namespace of its own (isolated.sh).
set -euo pipefail
source_dir=$1
build_dir=$2
readme=$source_dir/README.md

work=$(mktemp -d /tmp/kvreadmeex.XXXXXX)
chmod 755 "$work"
demo=
fail() {
  echo "FAIL: $*" >&2
  cat "$work/demo.out" >&2 || true
  [[ -n ${root:-} ]] && tail -n 30 "$root/log" >&2
  exit 1
}
cleanup() {
  if [[ -n $demo ]]; then
    kill -TERM "$demo" 2>/dev/null || true
    wait "$demo" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The block after the line `<!-- example: NAME -->`: a table up to its first empty line, or a
# fenced block without its fences.
example() {
  awk -v marker="<!-- example: $1 -->" '
    $0 == marker { found = 1; next }
    found == 1 && /^```/ { found = 2; next }
    found == 2 && /^```/ { exit }
    found == 1 && /^$/ { exit }
    found' "$readme"
}

source "$source_dir/tests/e2e/free_port.sh"
free_port live_port
free_port file_port
on_demo() { sed -e "s|http://box:8001/|http://127.0.0.1:$live_port/|g" -e "s|http://box:8002/|http://127.0.0.1:$file_port/|g"; }

# The README's first command.
grep -q '| `scripts/demo.sh` |$' "$readme" || fail "the README's first command is no longer scripts/demo.sh"
LIVE_PORT=$live_port FILE_PORT=$file_port BUILD_DIR=$build_dir TMPDIR=$work "$source_dir/scripts/demo.sh" >"$work/demo.out" 2>&1 &
demo=$!
for _ in $(seq 600); do
  kill -0 "$demo" 2>/dev/null || fail "the demo ended"
  [[ -n $(ss -Htln "sport = :$live_port") && -n $(ss -Htln "sport = :$file_port") ]] && grep -q '^Log: ' "$work/demo.out" && break
  sleep 0.1
done
root=$(sed -n 's|^Log: \(.*\)/log\.  .*|\1|p' "$work/demo.out")
[[ -d $root ]] || fail "the demo named no folder"

# The recordings' folder of the examples.
mkdir -p "$work/movie" "$work/etc"
cp "$source_dir/samples/recording/sample.ts" "$work/movie/news.ts"
printf 'fileroot = %s\n' "$work/movie" >>"$root/etc/kalvinter.conf"

urls=$(example urls | grep -oE 'http://box:800[12]/[^` ]*')
(($(wc -l <<<"$urls") >= 8)) || fail "the urls example names only: $urls"
while read -r url; do
  local_url=$(on_demo <<<"$url")
  case $url in
    */playlist.m3u | */watch)
      code=$(curl -s -o "$work/body" -w '%{http_code}' --max-time 10 "$local_url" || true)
      [[ $code == 200 ]] || fail "$url: $code"
      case $url in
        */playlist.m3u) head -n 1 "$work/body" | grep -q '^#EXTM3U' || fail "$url: no playlist" ;;
        *) grep -qi '<html' "$work/body" || fail "$url: no page" ;;
      esac ;;
    *)
      # A player's look at the stream, as nobody.
      if ! streams=$(timeout 60 setpriv --reuid=65534 --regid=65534 --clear-groups \
        ffprobe -v error -show_entries stream=codec_type -of csv=p=0 "$local_url" 2>&1); then
        fail "$url: ffprobe: $streams"
      fi
      grep -qx 'video,*' <<<"$streams" || fail "$url: no video: $streams"
      grep -qx 'audio,*' <<<"$streams" || fail "$url: no audio: $streams"
      ;;
  esac
  echo "ok: $url"
done <<<"$urls"

# The password: the authfile and the configuration as written, then each curl line.
example authfile | grep -v '^#' >"$work/etc/kalvinter.users"
chmod 600 "$work/etc/kalvinter.users"
example config | sed -e "s|/media/hdd/movie|$work/movie|" -e "s|/etc/kalvinter.users|$work/etc/kalvinter.users|" >>"$root/etc/kalvinter.conf"
lines=0
while read -r line; do
  [[ $line == curl* ]] || continue
  want=$(sed -n 's/.*# \([0-9]\{3\}\):.*/\1/p' <<<"$line")
  [[ -n $want ]] || fail "no status in the comment of: $line"
  command=$(on_demo <<<"${line%%#*}")
  code=$(eval "$command -s -o /dev/null -w '%{http_code}' --max-time 10" || true)
  [[ $code == "$want" ]] || fail "$line: $code"
  echo "ok: $line"
  lines=$((lines + 1))
done < <(example auth)
((lines >= 3)) || fail "the auth example has $lines curl lines"

# Ctrl-C ends all of it, as the README says (here its TERM: a job started by a script ignores
# SIGINT); within 20 s, so that a demo that hangs in its end fails here.
kill -TERM "$demo"
ended() { [[ ! -e /proc/$1 || $(cut -d' ' -f3 "/proc/$1/stat") == Z ]]; }
for _ in $(seq 200); do
  ended "$demo" && break
  sleep 0.1
done
ended "$demo" || fail "the demo did not stop within 20 s: $(ps -eo pid,ppid,args)"
wait "$demo" || true
demo=
ps -eo pid=,ppid=,args= >"$work/processes"
left=$(awk -v self=$$ '$1 != 1 && $1 != self && $2 != self' "$work/processes")
[[ -z $left ]] || fail "left running after Ctrl-C: $left"
echo "the README's examples hold"
