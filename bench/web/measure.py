#!/usr/bin/python3
"""The live page in headless Chromium against the stand-in box: for each of RUNS fresh page loads
(a new browser profile each), the time from the page's start to its script and to the first
picture shown (requestVideoFrameCallback), then the CPU that every Chromium process used per
second while the page plays for SECONDS; and the same for one zap H.264 -> H.264 and one
MPEG-2 -> H.264 (zap to picture). Prints a Markdown table.

  measure.py SOURCE_DIR BUILD_DIR WEB_DIR [RUNS] [SECONDS]   (in a PID namespace: run.sh)
"""
import os
import statistics
import sys
import time

SOURCE, BUILD, WEB_DIR = sys.argv[1:4]
RUNS = int(sys.argv[4]) if len(sys.argv) > 4 else 5
PLAY_SECONDS = float(sys.argv[5]) if len(sys.argv) > 5 else 20
sys.argv = sys.argv[:1] + [SOURCE, BUILD, WEB_DIR]
sys.path.insert(0, os.path.join(SOURCE, "tests/e2e"))
import watch_test  # noqa: E402  (the harness: the box, the browser, the picture check)

TICKS = os.sysconf("SC_CLK_TCK")


def chromium_cpu_seconds():
    """User and system time of every process named chromium (the browser, renderer, GPU and
    utility processes) since each started."""
    total = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)
            with open("/proc/%s/comm" % pid) as f:
                name = f.read().strip()
        except OSError:
            continue
        if "chrom" not in name:
            continue
        values = fields[1].split()
        total += int(values[11]) + int(values[12])
    return total / TICKS


def zap_to_picture(box, driver, service):
    """Seconds from the zap to a moving picture; None when none came within 15 s (with the
    page's own record of its player, printed for the notes)."""
    box.zap(service)
    zapped = time.monotonic()
    try:
        watch_test.picture_moves(driver, 15, "picture after the zap to " + service)
    except AssertionError:
        print("no picture 15 s after the zap to %s: %s %s" % (service, driver.execute_script("return window.kvWatch"),
              driver.execute_script(watch_test.PICTURE)), file=sys.stderr)
        return None
    return time.monotonic() - zapped


def main():
    box = watch_test.Box("web = 1\nservicename = 1\n")
    script, picture, cpu, h264_zap, mpeg2_zap = [], [], [], [], []
    try:
        for _ in range(RUNS):
            box.zap("Echo")
            driver = watch_test.browser()
            try:
                driver.get("http://127.0.0.1:%d/watch" % box.live_port)
                watch_test.wait_for(lambda: driver.execute_script("return window.kvWatch.firstPictureMs") > 0, 15,
                                    "the first picture")
                marks = driver.execute_script("return window.kvWatch")
                script.append(marks["scriptStartMs"])
                picture.append(marks["firstPictureMs"])
                before = chromium_cpu_seconds()
                started = time.monotonic()
                time.sleep(PLAY_SECONDS)
                cpu.append((chromium_cpu_seconds() - before) / (time.monotonic() - started))
                h264_zap.append(zap_to_picture(box, driver, "Foxtrot"))
                box.zap("Alpha")
                try:
                    watch_test.wait_for(lambda: driver.execute_script(watch_test.PICTURE)["message"], 15, "the message")
                except AssertionError:
                    print("no message on Alpha", file=sys.stderr)
                mpeg2_zap.append(zap_to_picture(box, driver, "Echo"))
            finally:
                driver.quit()
    finally:
        box.stop()

    def row(name, values, unit, scale=1.0):
        missed = sum(1 for v in values if v is None)
        values = [v * scale for v in values if v is not None]
        note = " (%d of %d: none within 15 s)" % (missed, missed + len(values)) if missed else ""
        if not values:
            print("| %s | - | - | - | %s%s |" % (name, unit, note))
            return
        print("| %s | %.2f | %.2f | %.2f | %s%s |" % (name, min(values), statistics.median(values), max(values), unit, note))

    print("| measure (%d page loads, %g s playing each) | min | median | max | unit |" % (RUNS, PLAY_SECONDS))
    print("|---|---|---|---|---|")
    row("page start to its script", script, "s", 0.001)
    row("page start to the first picture", picture, "s", 0.001)
    row("script to the first picture", [p - s for p, s in zip(picture, script)], "s", 0.001)
    row("browser CPU while playing (all Chromium processes)", cpu, "CPU-s per s")
    row("zap H.264 -> H.264 (Echo -> Foxtrot) to moving picture", h264_zap, "s")
    row("zap MPEG-2 -> H.264 (Alpha -> Echo) to moving picture", mpeg2_zap, "s")


if __name__ == "__main__":
    main()
