// What a browser is served with `web = 1`, each answered without taking anybody's stream: on the
// live port the watch page and the stream's status; on the file port the recordings' watch page
// and its script; on both the player script and the script both watch pages share. readRequest
// asks webPathOf for every target; the files come from the share folder, the status from the file
// the streaming instance writes in the runtime folder (process/stream_status), the recordings page
// from the playlist's listing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "http/request.h"
#include "buffer/source_mode.h"

namespace kv {

enum class WebPath : std::uint8_t {
  none,            // not a browser's path: the target means what it always did
  livePage,        // GET /watch on the live port
  recordingsPage,  // GET /watch on the file port
  playerScript,    // GET /mpegts.js, both ports
  recordingsScript,
  watchScript,     // GET /watch.js, both ports
  status,          // GET /status.json on the live port
  favicon,         // GET /favicon.ico, both ports: none (404), and no stream taken
};

// Pure: which path the text after "GET /" names in this mode: the name up to a blank, a "?", a
// line end or the end of the text.
WebPath webPathOf(std::string_view target, SourceMode mode);

// The answer for a browser's path (HEAD: the header alone).
Request webAnswer(WebPath path, bool head);

// The streaming instance's status, in the runtime folder beside the stream slots.
inline constexpr const char* kStatusFileName = "status.json";

// Pure: the first stream type of the first program's PMT in `bytes` (the start of a recording)
// that is video by today's rules; none when the PAT, the PMT or a video stream is not found in
// whole packets there (a PMT section must fit one packet).
std::optional<std::uint8_t> firstVideoStreamType(std::span<const std::uint8_t> bytes);

// Pure: the text with &, <, >, " and ' as HTML entities, into `out`; its length, or none when it
// does not fit.
std::optional<std::size_t> htmlEscape(std::string_view text, std::span<char> out);

}  // namespace kv
