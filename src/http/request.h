// The whole of the HTTP: the request line read from fd 0 into the ring memory, the 200 or
// 400 answer on fd 1, and the stream's parameters from the URL (the query keys in live
// mode, the recording's path in file mode). Start-up calls handleRequest once.
#pragma once

#include <chrono>
#include <span>

namespace kv {

inline constexpr int kRequestLineMax = 94000;

// 1 when the request was accepted and answered with 200, 0 when it was answered with 400.
int handleRequest(char** argv);

// A client that connects and never finishes its request line must not hold a process.
inline constexpr std::chrono::milliseconds kRequestLineWait{10000};

// Reads the request line from `fd` into `line` (at most kRequestLineMax bytes, newline
// included, then a NUL): stops after the newline, at the limit, when the client closes, or
// when `wait` has passed. Returns the bytes stored. Nothing after the newline is taken.
int readRequestLine(int fd, std::span<char> line, std::chrono::milliseconds wait = kRequestLineWait);

// Live mode: the "&"-separated keys after "GET /"; runs of "&" count as one.
void parseQuery(const char* text);

}  // namespace kv
