// The request and what it asks for: read from fd 0 into memory start-up lends (the ring's), parsed, checked
// against authfile, and turned into its answer and the values the stream starts from (the live
// URL's keys, the recording opened). Nothing is applied or answered here: start-up applies the
// values, takes the stream over when the request streams, and only then answers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "buffer/source_mode.h"
#include "http/answer.h"

namespace kv {

struct Request {
  Answer answer = Answer::badRequest;
  // The answer is followed by the stream: the request takes the stream over before it is sent.
  bool streams = false;
  // The answer's further header lines, each ending in CRLF.
  std::array<char, 192> headerLines{};
  // What follows the header of an answer without a stream (a playlist), in static memory.
  std::span<const char> body{};
  // Live mode, a stream: the text after "GET /", whose keys (nextLiveKey) the stream starts
  // with. It lies in the ring memory: the keys are applied before the ring is used.
  std::string_view liveKeys{};
  // File mode: the recording, opened, also when the answer is a HEAD's or a refusal, so that
  // the end closes it. -1: none.
  int recordingFd = -1;
  // File mode, a range: the bytes to send from the recording's position; -1: to its end.
  std::int64_t byteLimit = -1;
  // File mode, a whole recording still being written: followed as it grows until it has not
  // grown for this many seconds; 0: not followed.
  std::int32_t followSeconds = 0;
};

// Reads the request from fd 0 into `memory` and decides its answer, which is not sent yet. A GET in live
// mode names its URL's keys; in file mode the recording is opened and the header lines are
// read for a Range, as the answer depends on both. A request line the client left before its
// newline is refused.
Request readRequest(std::span<std::uint8_t> memory, SourceMode mode);

}  // namespace kv
