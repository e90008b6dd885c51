// The recordings page's player: mpegts.js plays a recording from a byte offset, asked for with a
// Range request; a seek starts a new player at the offset that the wanted time takes in the
// file (a recording's rate is near constant), and the page's own bar counts from there.
"use strict";
(function () {
  const panel = document.getElementById("player");
  const video = document.getElementById("video");
  const seek = document.getElementById("seek");
  const position = document.getElementById("position");
  const length = document.getElementById("length");
  const title = document.getElementById("playing");
  const pause = document.getElementById("pause");
  const PACKET = 188;

  let current = null;    // {url, seconds, size}
  let startSeconds = 0;  // where the running player started in the recording
  let dragging = false;
  // For the tests: the offset of the last start.
  window.kvRecordings = { startByte: -1, startSeconds: 0 };

  function clock(seconds) {
    seconds = Math.max(0, Math.floor(seconds));
    const h = Math.floor(seconds / 3600), m = Math.floor(seconds / 60) % 60, s = seconds % 60;
    return (h > 0 ? h + ":" + String(m).padStart(2, "0") : m) + ":" + String(s).padStart(2, "0");
  }

  function start(seconds) {
    const duration = current.seconds > 0 ? current.seconds : 0;
    let offset = 0;
    if (duration > 0 && seconds > 0) {
      offset = Math.floor(current.size * Math.min(seconds / duration, 0.999) / PACKET) * PACKET;
    }
    startSeconds = duration > 0 ? offset / current.size * duration : 0;
    window.kvRecordings.startByte = offset;
    window.kvRecordings.startSeconds = startSeconds;
    // Every range the player asks for lies `offset` bytes further into the file.
    class OffsetRange {
      getConfig(url, range) {
        const from = offset + range.from;
        const to = range.to !== -1 ? "" + (offset + range.to) : "";
        return { url: url, headers: { Range: "bytes=" + from + "-" + to } };
      }
      removeURLParameters(url) { return url; }
    }
    watchPlayer.start(video, { type: "mpegts", isLive: false, url: current.url }, {
      enableWorker: false, seekType: "custom", customSeekHandler: OffsetRange, lazyLoad: false,
    }, { [mpegts.Events.ERROR]: (type, detail) => { title.textContent = current.title + " (" + detail + ")"; } });
    pause.textContent = "Pause";
  }

  function show() {
    const duration = current ? current.seconds : 0;
    const now = startSeconds + video.currentTime;
    position.textContent = clock(now);
    if (!dragging && duration > 0) seek.value = Math.round(1000 * Math.min(now / duration, 1));
  }

  document.querySelectorAll("button.play").forEach((button) => {
    button.addEventListener("click", () => {
      const row = button.closest("tr");
      current = {
        url: location.origin + row.dataset.url,
        seconds: Number(row.dataset.seconds),
        size: Number(row.dataset.size),
        title: row.querySelector(".title").textContent,
      };
      title.textContent = current.title;
      length.textContent = current.seconds > 0 ? clock(current.seconds) : "?";
      seek.disabled = !(current.seconds > 0);
      panel.classList.add("on");
      start(0);
      panel.scrollIntoView();
    });
  });
  seek.addEventListener("input", () => { dragging = true; });
  seek.addEventListener("change", () => {
    dragging = false;
    if (current && current.seconds > 0) start(current.seconds * seek.value / 1000);
  });
  pause.addEventListener("click", () => {
    const player = watchPlayer.current;
    if (!player) return;
    if (video.paused) { player.play(); pause.textContent = "Pause"; } else { player.pause(); pause.textContent = "Play"; }
  });
  video.addEventListener("timeupdate", show);
})();
