// The whole of the HTTP: the request line read from fd 0 into the ring memory, the 200 or
// 400 answer on fd 1, and the stream's parameters from the URL (the query keys in live
// mode, the recording's path in file mode). Start-up calls handleRequest once.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

namespace kv {

inline constexpr int kRequestLineMax = 94000;

enum class RequestOutcome : std::uint8_t {
  refused,   // answered with 400 (or 416 for a range past the end of a recording)
  stream,    // answered with 200 (or 206): the stream follows
  answered,  // a HEAD request: the answer was all
};

// Reads the request and answers it, naming `modeWord` (the argument without its dash) in the
// Server line. In file mode the recording is opened here (sourceFd), as a HEAD answer or a
// byte range needs its size, and the header lines are read for a Range.
RequestOutcome handleRequest(std::string_view modeWord);

// A client that connects and never finishes its request line must not hold a process.
inline constexpr std::chrono::milliseconds kRequestLineWait{10000};

// Reads the request line from `fd` into `line` (at most kRequestLineMax bytes, newline
// included, then a NUL): stops after the newline, at the limit, when the client closes, or
// when `wait` has passed. Returns the bytes stored. Nothing after the newline is taken.
int readRequestLine(int fd, std::span<char> line, std::chrono::milliseconds wait = kRequestLineWait);

// How long the header lines may take to begin once the request line has come: a player sends
// its whole request at once, and a client that sends no header lines is not held up long.
inline constexpr std::chrono::milliseconds kHeaderStartWait{200};

// The header lines after the request line, up to and including the empty line, into `block`
// (then a NUL), bounded by its size and the deadline. Returns the bytes stored.
int readHeaderLines(int fd, std::span<char> block, std::chrono::steady_clock::time_point deadline);
// The value of the first header line with this name (compared without regard to case), without
// the blanks around it; empty when there is none.
std::string_view headerValue(std::string_view block, std::string_view name);

// Live mode: the "&"-separated keys of the text after "GET /", up to a NUL byte, where the
// request's text ends for the log too; runs of "&" count as one.
void parseQuery(std::string_view query);

}  // namespace kv
