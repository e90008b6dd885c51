// The whole of the HTTP: the request read from fd 0 into the ring memory and checked, the
// stream's parameters taken from the URL (the query keys in live mode, the recording in file
// mode), and the answers on fd 1 from one table. Start-up reads the request, takes the stream
// over when the request streams, and only then answers it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

namespace kv {

inline constexpr int kRequestLineMax = 94000;

enum class Answer : std::uint8_t {
  ok,                   // 200: the stream follows (for HEAD, the header is all)
  partialContent,       // 206: one range of a recording follows
  badRequest,           // 400: not a request this program serves
  unauthorized,         // 401: authfile is set and the request offered no credentials it holds
  notFound,             // 404: the recording cannot be opened
  rangeNotSatisfiable,  // 416: the range starts past the end of the recording
  serviceUnavailable,   // 503: the DVR cannot be had, or a newer request has taken the stream
};

// The exit status of a process that ends after giving this answer.
int exitStatusOf(Answer answer);

struct Request {
  Answer answer = Answer::badRequest;
  // The answer is followed by the stream: the request takes the stream over before it is sent.
  bool streams = false;
  // The answer's further header lines, each ending in CRLF.
  std::array<char, 192> headerLines{};
  // What follows the header of an answer without a stream (a playlist), in static memory.
  std::span<const char> body{};
};

// Reads the request from fd 0 and decides its answer, which is not sent yet. A GET in live
// mode takes the URL's keys; in file mode the recording is opened (sourceFd) and the header
// lines are read for a Range, as the answer depends on both. A request line the client left
// before its newline is refused.
Request readRequest();
// Writes the answer on fd 1, naming `modeWord` (the argument without its dash) in the Server line,
// then `body`, given up on when the client takes none of it for kBodyWait.
void sendAnswer(Answer answer, std::string_view modeWord, const char* headerLines = "", std::span<const char> body = {});
inline constexpr std::chrono::milliseconds kBodyWait{10000};

// How long the client may take to close its side once the stream or the answer has ended.
inline constexpr std::chrono::milliseconds kClientCloseWait{1000};
// Tells the client nothing more comes and takes in what it still sends (bounded in bytes), until
// it closes or `wait` has passed: a close with unread bytes resets the connection, and the
// client may then lose the answer or the stream's last bytes.
void closeClient(std::chrono::milliseconds wait);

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
// The value of the first header line with this name (compared without regard to case), without
// the blanks around it; empty when there is none.
std::string_view headerValue(std::string_view block, std::string_view name);

// Live mode: the "&"-separated keys of the text after "GET /", up to a NUL byte, where the
// request's text ends for the log too; runs of "&" count as one.
void parseQuery(std::string_view query);

}  // namespace kv
