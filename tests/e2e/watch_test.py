#!/usr/bin/python3
"""The browser's pages in a real headless Chromium (Debian's chromium, chromium-driver and
python3-selenium), against the stand-in box and the program under systemd-socket-activate, as
a box serves them: the live page plays and follows zaps (H.264 -> H.264, -> MPEG-2 with its
message, -> H.264 again), the recordings page plays an H.264 recording and seeks, authfile
guards every path, and without `web = 1` every path answers as it always did.

Run by CTest in a PID namespace of its own (tests/isolated.sh):
  watch_test.py SOURCE_DIR BUILD_DIR WEB_DIR
"""
import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE, BUILD, WEB_DIR = sys.argv[1:4]
del sys.argv[1:4]
BOXSIM_DIR = os.path.join(BUILD, "tools/boxsim")
PROGRAM = os.path.join(BUILD, "kalvinter")
CHROMIUM_FLAGS = ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--no-first-run", "--mute-audio",
                  "--autoplay-policy=no-user-gesture-required", "--window-size=1000,800"]


def wait_for(check, seconds, what):
    """Polls `check` until it gives a true value; fails naming `what` after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("not within %s s: %s" % (seconds, what))
        time.sleep(0.1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http(port, target, credentials=None, method="GET", limit=1 << 20, seconds=10):
    """One request as a browser sends it; the answer's status line, header lines and at most
    `limit` bytes of body (a stream is cut there)."""
    lines = ["%s /%s HTTP/1.1" % (method, target), "Host: 127.0.0.1:%d" % port, "Connection: close"]
    if credentials:
        lines.append("Authorization: Basic " + base64.b64encode(credentials.encode()).decode())
    with socket.create_connection(("127.0.0.1", port), timeout=seconds) as s:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        data = b""
        while len(data) < limit:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status, *headers = head.decode("latin-1").split("\r\n")
    return status, headers, body


class Box:
    """The stand-in box with the program on a live and a file port, in a folder of its own."""

    def __init__(self, config):
        self.root = tempfile.mkdtemp(prefix="kvweb.")
        os.makedirs(self.root + "/etc")
        os.makedirs(self.root + "/tmp")
        shutil.copytree(os.path.join(SOURCE, "dist/web"), self.root + WEB_DIR)
        self.recordings = self.root + "/recordings"
        os.makedirs(self.recordings)
        broadcast = os.path.join(SOURCE, "samples/broadcast/broadcast.ts")
        # Echo (program 5: H.264, AAC, AC-3) alone, and Alpha (MPEG-2) alone, as recordings.
        for name, program in (("Echo news", 5), ("Alpha film", 1)):
            subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", broadcast, "-map", "0:p:%d" % program,
                            "-c", "copy", "-f", "mpegts", "%s/%s.ts" % (self.recordings, name)], check=True)
        self.write_config(config)
        self.processes = []
        self.outputs = []
        self.processes.append(subprocess.Popen(
            ["./boxsim", "--root", self.root, "--service", "Echo", broadcast], cwd=BOXSIM_DIR,
            stdout=subprocess.DEVNULL, stderr=self.output("boxsim.out")))
        wait_for(lambda: os.path.exists(self.root + "/run/boxsim/control"), 10, "the stand-in's control socket")
        self.live_port = self.serve("-ts", preload=True)
        self.file_port = self.serve("-tsfile", preload=False)

    def output(self, name):
        self.outputs.append(open(os.path.join(self.root, name), "w"))
        return self.outputs[-1]

    def write_config(self, text):
        with open(self.root + "/etc/kalvinter.conf", "w") as f:
            f.write("logfile = %s/log\nfileroot = %s\n%s" % (self.root, self.recordings, text))

    def serve(self, mode, preload):
        port = free_port()
        # A sanitized build runs with the test's sanitizer options (the stand-in's library is
        # preloaded ahead of the sanitizer runtime).
        env = ["-E", "KALVINTER_ROOT=" + self.root, "-E", "ASAN_OPTIONS", "-E", "UBSAN_OPTIONS"]
        if preload:
            env += ["-E", "LD_PRELOAD=" + os.path.join(BOXSIM_DIR, "libboxdev.so")]
        self.processes.append(subprocess.Popen(
            ["systemd-socket-activate", *env, "--inetd", "-a", "-l", "127.0.0.1:%d" % port, PROGRAM, mode],
            stderr=self.output("superserver%s.out" % mode)))
        wait_for(lambda: self.listening(port), 10, "the super-server on port %d" % port)
        return port

    @staticmethod
    def listening(port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    def zap(self, service):
        subprocess.run(["./boxctl", "--root", self.root, "zap", service], cwd=BOXSIM_DIR, check=True,
                       stdout=subprocess.DEVNULL)

    def log(self):
        with open(self.root + "/log", errors="replace") as f:
            return f.read()

    def stop(self):
        for process in reversed(self.processes):
            process.terminate()
        for process in self.processes:
            process.wait(10)
        for output in self.outputs:
            output.close()
        shutil.rmtree(self.root, ignore_errors=True)


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in CHROMIUM_FLAGS:
        options.add_argument(flag)
    options.add_argument("--user-data-dir=" + tempfile.mkdtemp(prefix="kvchromium."))
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


# What the page's video shows: its size, its time, its decoded frames, and the spread of the
# picture's grey levels on a canvas (a black or grey frame has none).
PICTURE = """
const v = document.getElementById('video');
const q = v.getVideoPlaybackQuality();
let spread = 0;
if (v.videoWidth > 0) {
  const c = document.createElement('canvas'); c.width = 64; c.height = 36;
  const g = c.getContext('2d'); g.drawImage(v, 0, 0, 64, 36);
  const d = g.getImageData(0, 0, 64, 36).data; let sum = 0, squares = 0, n = d.length / 4;
  for (let i = 0; i < d.length; i += 4) { const y = (d[i] + d[i + 1] + d[i + 2]) / 3; sum += y; squares += y * y; }
  spread = Math.sqrt(squares / n - (sum / n) * (sum / n));
}
return {width: v.videoWidth, time: v.currentTime, frames: q.totalVideoFrames, spread: spread,
        message: document.getElementById('message') ? document.getElementById('message').classList.contains('on') : false};
"""


def picture_moves(driver, seconds, what):
    """Waits until the frames and the time move on between two looks 0.25 s apart, with a real
    picture. Each look is compared with the one before it, not with the first: a player built
    anew starts its counts again."""
    last = [driver.execute_script(PICTURE)]

    def moved():
        time.sleep(0.25)
        now = driver.execute_script(PICTURE)
        before, last[0] = last[0], now
        return now if (now["width"] > 0 and now["frames"] >= before["frames"] + 3 and now["time"] > before["time"]
                       and now["spread"] > 10) else None
    return wait_for(moved, seconds, what)


def first_audio_type(port, target):
    """The stream type of the first audio entry of the first stable-PID PMT (PID 0x20) in the
    stream, read as the page's player reads it; None when the first one is no MPEG or AAC sound."""
    _, _, body = http(port, target, limit=188 * 400)
    start = body.find(b"\x47")
    for at in range(start, len(body) - 187, 188):
        packet = body[at:at + 188]
        if ((packet[1] & 0x1F) << 8 | packet[2]) != 0x20 or not packet[1] & 0x40:
            continue
        section = packet[5 + packet[4]:]
        entry = 12 + ((section[10] & 0x0F) << 8 | section[11])
        end = 3 + ((section[1] & 0x0F) << 8 | section[2]) - 4
        while entry + 5 <= end:
            kind = section[entry]
            if kind in (0x03, 0x04, 0x0F, 0x11):
                return kind
            if kind != 0x1B:
                return None
            entry += 5 + ((section[entry + 3] & 0x0F) << 8 | section[entry + 4])
    raise AssertionError("no PMT on PID 0x20")


class WebOffTest(unittest.TestCase):
    """Without `web = 1` the browser's paths mean what they always did."""

    def test_every_path_answers_as_before(self):
        box = Box("")
        try:
            # Live: any target is URL keys, so /watch streams (and takes the stream), as does /status.json.
            for target in ("watch", "status.json", "mpegts.js", "favicon.ico"):
                status, headers, body = http(box.live_port, target, limit=188 * 50)
                self.assertEqual(status, "HTTP/1.1 200 OK", target)
                self.assertEqual(headers, ["Server: kalvinter 1.1 (ts)"], target)
                self.assertTrue(len(body) >= 188 and body[0] == 0x47, target)
            # File: a path without .ts is refused as ever.
            for target in ("watch", "recordings.js", "mpegts.js", "favicon.ico"):
                status, headers, body = http(box.file_port, target)
                self.assertEqual((status, headers, body), ("HTTP/1.1 400 Bad request", ["Server: kalvinter 1.1 (tsfile)"], b""))
            self.assertNotIn("web:", box.log())
        finally:
            box.stop()


class WebTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.box = Box("web = 1\nservicename = 1\n")
        cls.driver = browser()
        cls.driver.set_page_load_timeout(20)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.box.stop()

    def test_files_status_and_refusals(self):
        box = self.box
        status, headers, body = http(box.live_port, "mpegts.js")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertIn("Content-Type: text/javascript", headers)
        with open(os.path.join(SOURCE, "dist/web/mpegts.js"), "rb") as f:
            self.assertEqual(body, f.read())
        # The script both pages run comes from either port.
        with open(os.path.join(SOURCE, "dist/web/watch.js"), "rb") as f:
            shared = f.read()
        for port in (box.live_port, box.file_port):
            status, headers, body = http(port, "watch.js")
            self.assertEqual((status, body), ("HTTP/1.1 200 OK", shared), port)
            self.assertIn("Content-Type: text/javascript", headers)
        status, headers, body = http(box.live_port, "watch", method="HEAD")
        self.assertEqual(status, "HTTP/1.1 200 OK")
        self.assertIn("Content-Type: text/html; charset=utf-8", headers)
        self.assertEqual(body, b"")
        # Nothing streams yet: the status says so, and asking for it starts no stream.
        status, headers, body = http(box.live_port, "status.json")
        self.assertIn("Content-Type: application/json", headers)
        self.assertFalse(json.loads(body)["streaming"])
        # A browser's own request for an icon takes no stream.
        for port in (box.live_port, box.file_port):
            self.assertEqual(http(port, "favicon.ico")[0], "HTTP/1.1 404 Not Found")
        # The file port has no status; the live port no recordings page.
        self.assertEqual(http(box.file_port, "status.json")[0], "HTTP/1.1 400 Bad request")
        self.assertEqual(http(box.live_port, "recordings.js", limit=188 * 20)[1], ["Server: kalvinter 1.1 (ts)"])
        # Foxtrot sends AC-3 first: the page's stream has its AAC first, another keeps the order.
        box.zap("Foxtrot")
        self.assertEqual(first_audio_type(box.live_port, "stablepids=1&browser=1"), 0x0F)
        self.assertEqual(first_audio_type(box.live_port, "stablepids=1"), None)

    def test_live_page_plays_and_follows_zaps(self):
        box, driver = self.box, self.driver
        box.zap("Echo")
        driver.get("http://127.0.0.1:%d/watch" % box.live_port)
        picture_moves(driver, 10, "Echo's picture plays")
        status = json.loads(http(box.live_port, "status.json")[2])
        self.assertTrue(status["streaming"])
        self.assertEqual(status["service"]["name"], "Echo")
        self.assertEqual([s["codec"] for s in status["streams"]], ["H.264", "AAC", "AC-3"])
        self.assertEqual(len(status["viewers"]), 1)
        wait_for(lambda: driver.find_element("id", "name").text == "Echo", 5, "the page names the channel")
        driver.save_screenshot(os.environ.get("KV_WATCH_SCREENSHOT", box.root + "/watch.png"))

        # H.264 -> H.264: Foxtrot sends AC-3 first; the browser's stream has its AAC first.
        box.zap("Foxtrot")
        wait_for(lambda: driver.find_element("id", "name").text == "Foxtrot", 10, "the page names Foxtrot")
        picture_moves(driver, 5, "Foxtrot's picture plays")
        self.assertFalse(driver.execute_script(PICTURE)["message"])

        # -> MPEG-2: the page says why there is no picture and offers the playlist.
        box.zap("Alpha")
        wait_for(lambda: driver.execute_script(PICTURE)["message"], 10, "the message on Alpha")
        message = driver.find_element("id", "message")
        self.assertIn("MPEG-2 video", message.text)
        self.assertEqual(message.find_element("tag name", "a").get_attribute("href"),
                         "http://127.0.0.1:%d/playlist.m3u" % box.live_port)

        # -> H.264 again: the picture comes back within 5 s.
        box.zap("Echo")
        picture_moves(driver, 5 + 2, "Echo's picture back after the zap")  # + the PMT's after-zap delay
        wait_for(lambda: not driver.execute_script(PICTURE)["message"], 5, "the message gone")
        self.assertIn("web: watch.html", box.log())

    def test_recordings_page_plays_and_seeks(self):
        box, driver = self.box, self.driver
        driver.get("http://127.0.0.1:%d/watch" % box.file_port)
        rows = driver.find_elements("css selector", "tbody tr")
        self.assertEqual(len(rows), 2)
        titles = {row.find_element("class name", "title").text: row for row in rows}
        self.assertEqual(set(titles), {"Echo news", "Alpha film"})
        echo, alpha = titles["Echo news"], titles["Alpha film"]
        self.assertEqual(echo.get_attribute("data-url"), "/Echo%20news.ts")
        self.assertEqual(alpha.find_elements("css selector", "button.play"), [], "MPEG-2 is not offered to play")
        self.assertEqual(echo.find_element("class name", "download").get_attribute("href"),
                         "http://127.0.0.1:%d/Echo%%20news.ts" % box.file_port)
        echo.find_element("css selector", "button.play").click()
        picture_moves(driver, 10, "the recording plays")
        seconds = int(echo.get_attribute("data-seconds"))
        self.assertGreater(seconds, 10)
        # Half way: a new player from the middle of the file, asked for by a Range request.
        driver.execute_script("const s = document.getElementById('seek'); s.value = 500;"
                              "s.dispatchEvent(new Event('change'));")
        start = wait_for(lambda: driver.execute_script("return window.kvRecordings.startByte") > 0 and
                         driver.execute_script("return window.kvRecordings.startByte"), 5, "the seek")
        self.assertEqual(start % 188, 0)
        picture_moves(driver, 10, "the recording plays on after the seek")
        position = driver.execute_script("return window.kvRecordings.startSeconds + "
                                         "document.getElementById('video').currentTime")
        self.assertGreater(position, seconds * 0.4)
        self.assertIn("range %d-" % start, box.log())


class AuthTest(unittest.TestCase):
    """With authfile every path needs the stream's credentials, and the page plays with them."""

    def test_nothing_without_credentials(self):
        box = Box("")
        try:
            authfile = box.root + "/users"
            with open(authfile, "w") as f:
                f.write(subprocess.run(["openssl", "passwd", "-6", "-salt", "kalvinterSalt1", "secret"],
                                       capture_output=True, text=True, check=True).stdout.replace("$", "alice:$", 1))
            os.chmod(authfile, 0o600)
            box.write_config("web = 1\nauthfile = %s\n" % authfile)
            for port, target in ((box.live_port, "watch"), (box.live_port, "mpegts.js"), (box.live_port, "status.json"),
                                 (box.live_port, "stablepids=1&browser=1"), (box.file_port, "watch"),
                                 (box.file_port, "recordings.js"), (box.file_port, "Echo%20news.ts")):
                status, headers, body = http(port, target)
                self.assertEqual(status, "HTTP/1.1 401 Unauthorized", target)
                self.assertIn('WWW-Authenticate: Basic realm="kalvinter"', headers)
                self.assertEqual(body, b"")
                self.assertEqual(http(port, target, credentials="alice:wrong")[0], "HTTP/1.1 401 Unauthorized", target)
            self.assertEqual(http(box.live_port, "watch", credentials="alice:secret")[0], "HTTP/1.1 200 OK")
            driver = browser()
            try:
                driver.get("http://alice:secret@127.0.0.1:%d/watch" % box.live_port)
                picture_moves(driver, 10, "the page plays with the browser's credentials")
            finally:
                driver.quit()
        finally:
            box.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
