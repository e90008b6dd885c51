/*
 * Applies what a parsed request decided to the stream being set up: the live URL's keys to the
 * connection's settings, a recording's descriptor to the source, and its byte limit and follow
 * time to the source reader. Every live key is logged through one shared repeat-limited line, so a
 * URL with many keys writes a few lines and then a count.
 */
#include "process/apply_request.h"

#include "buffer/source_reader.h"
#include "config/log.h"
#include "http/live_keys.h"
#include "psi/audio_preference.h"
#include "service/extra_pids.h"
#include "state/state.h"

namespace kv {
namespace {

// A URL of many keys must not write a line per key.
RepeatedLine matchLines{"match", 16};

// Applies one key to the settings; extra PIDs accumulate, while every other kind overwrites what
// an earlier key set.
void applyLiveKey(const LiveKey& key, ConnectionSettings& settings) {
  switch (key.kind) {
    case LiveKeyKind::extraPid:
      logRepeated(matchLines, "match %.*s0x%x\n", static_cast<int>(key.name.size()), key.name.data(),
                  static_cast<unsigned>(key.number));
      appendExtraPid(settings.extraPids, key.pidKind, key.number);
      break;
    case LiveKeyKind::lang: {
      setAudioWishLang(settings.audioWish, key.text);
      // The language logged is the one read back from the audio wish after setting it, not the
      // key's raw text.
      const std::string_view lang = audioWishOf(settings.audioWish).lang;
      logRepeated(matchLines, "match lang=%100.*s\n", static_cast<int>(lang.size()), lang.data());
      break;
    }
    case LiveKeyKind::langpid:
      logRepeated(matchLines, "match langpid=0x%x\n", static_cast<unsigned>(key.number));
      settings.audioWish.pid = key.number;
      break;
    case LiveKeyKind::stablepids:
      // Any positive value turns stable PIDs on, and only kMovingPidsValue turns moving PIDs on as
      // well; zero turns both off.
      settings.stablePids = key.number > 0;
      settings.movingPids = key.number == kMovingPidsValue;
      logRepeated(matchLines, "match stablepids=%d\n", settings.movingPids ? kMovingPidsValue : key.number > 0 ? 1 : 0);
      break;
    case LiveKeyKind::browser:
      settings.audioWish.browser = key.number > 0;
      logRepeated(matchLines, "match browser=%d\n", key.number > 0 ? 1 : 0);
      break;
  }
}

}  // namespace

void applyLiveKeys(std::string_view target, ConnectionSettings& settings) {
  while (const std::optional<LiveKey> key = nextLiveKey(target)) applyLiveKey(*key, settings);
  // Writes out the counts of match lines that were held back.
  logRepeatSummaries();
}

void applyRequest(const Request& request, ConnectionSettings& settings, SourceReader& reader) {
  // Live keys are applied only to a streaming request on a live source.
  if (request.streams && reader.mode == SourceMode::live) applyLiveKeys(request.liveKeys, settings);
  if (request.recordingFd >= 0) setSourceFd(request.recordingFd);
  // A limit of zero is applied too; only a negative one leaves the reader's byte count alone.
  if (request.byteLimit >= 0) reader.fileBytesLeft = request.byteLimit;
  if (request.followSeconds > 0) reader.followSeconds = request.followSeconds;
}

}  // namespace kv
