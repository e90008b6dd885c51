// Reading the request from the client's connection: the request line and the header lines,
// each bounded in bytes and by a deadline, a signal cutting a wait short only when it ends the
// process. I/O only: readRequest calls it, and parseRequest makes sense of what it read.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

namespace kv {

inline constexpr int kRequestLineMax = 94000;

// A client that connects and never finishes its request line must not hold a process.
inline constexpr std::chrono::milliseconds kRequestLineWait{10000};

enum class LineEnd : std::uint8_t {
  newline,   // the line is whole
  limit,     // no newline within the limit: what came is the line
  deadline,  // no newline in time: what came is the line
  closed,    // the client closed (or the connection failed) before the newline
  stopped,   // the process was told to stop while it waited
};
struct LineRead {
  int stored = 0;
  LineEnd end = LineEnd::closed;
};

// Reads the request line from `fd` into `line` (at most kRequestLineMax bytes, newline
// included, then a NUL): stops after the newline, at the limit, when the client closes, or
// when `wait` has passed; a signal does not cut the wait short unless it ends the process.
// Nothing after the newline is taken.
LineRead readRequestLine(int fd, std::span<char> line, std::chrono::milliseconds wait = kRequestLineWait);

// How long the header lines may take to begin once the request line has come: a player sends
// its whole request at once, and a client that sends no header lines is not held up long.
inline constexpr std::chrono::milliseconds kHeaderStartWait{200};

// The header lines after the request line, up to and including the empty line, into `block`
// (then a NUL), bounded by its size and the deadline. Returns the bytes stored.
int readHeaderLines(int fd, std::span<char> block, std::chrono::steady_clock::time_point deadline);

}  // namespace kv
