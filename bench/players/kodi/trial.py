#!/usr/bin/env python3
"""Drives the Kodi that bench/players/kodi/run.sh started, over its JSON-RPC, and reports:
channel start, zap to picture and a recording's duration and seek.

A picture is judged from Kodi's own screenshots (Input.ExecuteAction screenshot): the middle of
the screen, scaled down to 32x24, is matched against frames of each of the broadcast's services
decoded by ffmpeg; Player.Time alone does not tell, as it keeps creeping after the decoders have
closed. Times are from the request (Player.Open, the box's zap command) to the screenshot that
first shows the new service, so they include up to one screenshot's interval."""

import base64
import glob
import json
import os
import platform
import shlex
import statistics
import subprocess
import sys
import time
import urllib.request

RPC = os.environ["KODI_RPC"]
AUTH = base64.b64encode(os.environ["KODI_AUTH"].encode()).decode()
SHOTS = os.environ["SHOTS"]
BOXCTL = shlex.split(os.environ["BOXCTL"])
BROADCAST = os.environ["BROADCAST"]
RECORDINGS = os.environ["RECORDINGS"]
PROGRAM_LOG = os.environ["PROGRAM_LOG"]
STARTS = int(os.environ.get("STARTS", "3"))
ZAPS = os.environ.get("ZAPS", "Bravo Echo Alpha Charlie Echo Bravo").split()
ZAP_WAIT = float(os.environ.get("ZAP_WAIT", "12"))
RESULTS = os.environ.get("RESULTS", "-")

SERVICES = {"Alpha": 1, "Bravo": 2, "Charlie": 3, "Delta": 4, "Echo": 5}
VIDEO_CODEC = {"Alpha": "MPEG-2", "Bravo": "MPEG-2", "Charlie": "MPEG-2", "Delta": "MPEG-2", "Echo": "H.264"}
# The middle of the picture: Kodi's channel banner and OSD stay out of it.
CROP = "crop=iw*0.7:ih*0.5:iw*0.15:ih*0.2,scale=32:24"
# Mean difference per colour value (0..255) below which a screenshot shows a service.
MATCH = 28.0

report = []


def say(text):
    print(text, flush=True)
    report.append(text)


def rpc(method, params=None, timeout=20):
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": method, "params": params or {}}).encode()
    request = urllib.request.Request(RPC, body, {"Content-Type": "application/json", "Authorization": "Basic " + AUTH})
    with urllib.request.urlopen(request, timeout=timeout) as answer:
        return json.load(answer)


def wait_for(what, check, seconds, step=0.25):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            value = check()
            if value:
                return value
        except OSError:
            pass
        time.sleep(step)
    raise SystemExit("gave up waiting for " + what)


def small_rgb(args):
    out = subprocess.run(["ffmpeg", "-v", "error", "-nostdin"] + args + ["-vf", CROP, "-frames:v", "1", "-f", "rawvideo",
                                                                       "-pix_fmt", "rgb24", "-"],
                         capture_output=True, check=False).stdout
    return out if len(out) == 32 * 24 * 3 else None


def references():
    """A few frames of every service, as the pictures move (counters, a turning wheel)."""
    frames = {}
    for name, number in SERVICES.items():
        frames[name] = [f for f in (small_rgb(["-ss", str(at), "-i", BROADCAST, "-map", "0:p:%d:v:0" % number])
                                    for at in (1, 5, 9, 13, 17)) if f]
    return frames


def distance(a, b):
    return sum(abs(x - y) for x, y in zip(a, b)) / len(a)


def classify(frame, refs):
    best, best_distance = None, 1e9
    for name, frames in refs.items():
        for ref in frames:
            d = distance(frame, ref)
            if d < best_distance:
                best, best_distance = name, d
    return (best if best_distance < MATCH else None), best_distance


def screenshot():
    """Asks Kodi for a screenshot and returns the file once it is whole."""
    before = set(glob.glob(SHOTS + "/*.png"))
    rpc("Input.ExecuteAction", {"action": "screenshot"})
    def written():
        new = sorted(set(glob.glob(SHOTS + "/*.png")) - before)
        if not new:
            return None
        with open(new[-1], "rb") as f:
            data = f.read()
        return new[-1] if data.endswith(b"IEND\xaeB`\x82") else None
    return wait_for("a screenshot", written, 10, 0.05)


def showing(refs):
    path = screenshot()
    frame = small_rgb(["-i", path])
    os.remove(path)
    return classify(frame, refs) if frame else (None, 1e9)


def until_showing(name, refs, since, seconds):
    """Seconds from `since` to the first screenshot asked for that shows `name`; None if none did."""
    while time.monotonic() - since < seconds:
        asked = time.monotonic()
        shown, _ = showing(refs)
        if shown == name:
            return asked - since
        time.sleep(0.1)
    return None


def active_player():
    players = rpc("Player.GetActivePlayers")["result"]
    return players[0]["playerid"] if players else None


def figure(values):
    got = [v for v in values if v is not None]
    if not got:
        return "none followed"
    low, high = min(got), max(got)
    text = "%.1f-%.1f s" % (low, high) if "%.1f" % low != "%.1f" % high else "%.1f s" % low
    if len(got) > 2:
        text += ", median %.1f s" % statistics.median(got)
    if len(got) < len(values):
        text += " (%d of %d followed)" % (len(got), len(values))
    return text


def main():
    refs = references()
    wait_for("Kodi's JSON-RPC", lambda: rpc("JSONRPC.Ping").get("result") == "pong", 120, 0.5)
    rpc("Addons.SetAddonEnabled", {"addonid": "pvr.iptvsimple", "enabled": True})
    rpc("Input.Back")  # the question on the disabled add-on, asked at the first start

    def channels():
        answer = rpc("PVR.GetChannels", {"channelgroupid": "alltv"})
        return answer.get("result", {}).get("channels")
    channel = wait_for("the box's channel", channels, 90, 1)[0]
    say("- channel: %s" % channel["label"])

    # Channel start: from Player.Open to Alpha's picture.
    starts = []
    for _ in range(STARTS):
        since = time.monotonic()
        rpc("Player.Open", {"item": {"channelid": channel["channelid"]}})
        starts.append(until_showing("Alpha", refs, since, 30))
        rpc("Player.Stop", {"playerid": wait_for("the player", active_player, 10)})
        time.sleep(2)
    say("- channel start (Player.Open to the first picture), %d starts: %s" % (STARTS, figure(starts)))

    # Zaps: the box zaps, Kodi plays on; from the zap command to the new service's picture.
    rpc("Player.Open", {"item": {"channelid": channel["channelid"]}})
    until_showing("Alpha", refs, time.monotonic(), 30)
    current = "Alpha"
    zaps = {}
    for target in ZAPS:
        kind = "%s -> %s" % (VIDEO_CODEC[current], VIDEO_CODEC[target])
        # A player that stopped at an earlier zap still shows that service's last picture: a zap
        # back to it tells nothing.
        before, _ = showing(refs)
        since = time.monotonic()
        subprocess.run(BOXCTL + ["zap", target], check=True, capture_output=True)
        if before == target:
            say("  - zap %s -> %s (%s): not judged, the picture already showed %s" % (current, target, kind, target))
            current = target
            time.sleep(ZAP_WAIT)
            continue
        took = until_showing(target, refs, since, ZAP_WAIT)
        say("  - zap %s -> %s (%s): %s" % (current, target, kind, "%.1f s" % took if took is not None else
                                               "no picture of %s within %.0f s" % (target, ZAP_WAIT)))
        zaps.setdefault(kind, []).append(took)
        current = target
        time.sleep(2)
    for kind, values in zaps.items():
        say("- zap to picture, %s: %s" % (kind, figure(values)))
    player = active_player()
    if player is not None:
        rpc("Player.Stop", {"playerid": player})

    # Recordings: listed by the playlist, played with their duration, seeked in.
    def recordings():
        answer = rpc("PVR.GetRecordings", {"properties": ["title", "file", "runtime", "directory", "streamurl"]})
        return answer.get("result", {}).get("recordings")
    try:
        listed = wait_for("the recordings", recordings, 30, 1)
    except SystemExit:
        listed = []
    say("- recordings listed: %s" % (", ".join("%s (folder %r)" % (r["title"], r.get("directory", "")) for r in listed)
                                     or "none"))
    minute = next((r for r in listed if r["title"] == "A minute"), None)
    if minute is None:
        return
    expected = float(subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0",
                                     RECORDINGS + "/Trial/A minute.ts"], capture_output=True, text=True).stdout)
    rpc("Player.Open", {"item": {"recordingid": minute["recordingid"]}})
    player = wait_for("the recording's player", active_player, 20)

    def properties():
        return rpc("Player.GetProperties", {"playerid": player, "properties": ["time", "totaltime", "canseek"]})["result"]
    def seconds(t):
        return t["hours"] * 3600 + t["minutes"] * 60 + t["seconds"] + t["milliseconds"] / 1000
    playing = wait_for("the recording's duration", lambda: (lambda p: p if seconds(p["totaltime"]) > 0 else None)(properties()), 20)
    say("- recording \"A minute\" (%.1f s by ffprobe): duration in playback %.1f s, seekable %s"
        % (expected, seconds(playing["totaltime"]), playing["canseek"]))
    time.sleep(2)
    seek = rpc("Player.Seek", {"playerid": player, "value": {"percentage": 50}})
    time.sleep(3)
    after = properties()
    say("- seek to 50 %%: %s; %.1f s into it 3 s later" % ("error " + json.dumps(seek["error"]) if "error" in seek else "ok",
                                                          seconds(after["time"])))
    rpc("Player.Stop", {"playerid": player})


if __name__ == "__main__":
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    try:
        main()
    finally:
        with open(PROGRAM_LOG, errors="replace") as log:
            matched = sorted({line.split("match ")[1].strip() for line in log if "match stablepids" in line})
        moved = 0
        with open(PROGRAM_LOG, errors="replace") as log:
            moved = sum(1 for line in log if "pids moved" in line)
        playlist = os.environ.get("PLAYLIST", "box")
        if playlist != "box":
            playlist = "of its own, live URL http://box:8001/%s%s" % (
                playlist, "" if os.environ.get("MIMETYPE", "1") == "1" else ", without #KODIPROP:mimetype")
        header = ["## Kodi %s, playlist %s" % (os.environ.get("KODI_VERSION", "20"), playlist),
                  "",
                  "- date: %s; commit %s; machine: nproc %d, %s; load average %s before, %s after"
                  % (started, os.environ.get("COMMIT", "?"), os.cpu_count(), platform.machine(),
                     os.environ.get("LOAD_START", "?"), " ".join(open("/proc/loadavg").read().split()[:3])),
                  "- the live URL Kodi asked for: %s; the program moved PIDs %d times"
                  % (", ".join(matched) or "no stablepids key", moved)]
        text = "\n".join(header + report) + "\n"
        if RESULTS == "-":
            print("\n" + text)
        else:
            with open(RESULTS, "a") as out:
                out.write("\n" + text)
