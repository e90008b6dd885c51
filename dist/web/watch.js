// The player both /watch pages run (the live page, watch.html; the recordings' page, with
// recordings.js): one mpegts.js player at a time on the page's video element, started playing
// and let go whole, so that a page never has two fetching the stream.
"use strict";
const watchPlayer = {
  current: null,

  // A player for `media` with `settings` and the `events` handlers, in place of the one before,
  // playing in `video`. Without a gesture a browser may refuse sound: the video plays muted then,
  // and `onMuted` (if given) is told.
  start(video, media, settings, events, onMuted) {
    this.stop();
    const player = mpegts.createPlayer(media, settings);
    for (const [name, handler] of Object.entries(events)) player.on(name, handler);
    this.current = player;
    player.attachMediaElement(video);
    player.load();
    const playing = player.play();
    if (playing) {
      playing.catch(() => {
        video.muted = true;
        if (onMuted) onMuted();
        if (this.current) this.current.play();
      });
    }
  },

  // Lets go of the running player, whatever state it is in.
  stop() {
    if (!this.current) return;
    const old = this.current;
    this.current = null;
    try { old.pause(); old.unload(); old.detachMediaElement(); old.destroy(); } catch (e) { /* already broken */ }
  },
};
