// The answers this program gives, all from one table {status, text, exit status}: the status
// and Server lines on fd 1, the header lines the request decided, and a body that is no stream
// (a playlist); then the close of the connection. Start-up answers once the request is known
// and, for a stream, the stream is had; the event loop closes the connection at the stream's end.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

namespace kv {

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

// Writes the answer on fd 1, naming `modeWord` (the argument without its dash) in the Server line,
// then `body`, given up on when the client takes none of it for kBodyWait.
void sendAnswer(Answer answer, std::string_view modeWord, const char* headerLines = "", std::span<const char> body = {});
inline constexpr std::chrono::milliseconds kBodyWait{10000};
// Writes `body` to the non-blocking `fd` for as long as the client keeps taking it: false once it
// has taken none for `idleWait`, or the write failed, or the process is told to stop.
bool sendBody(int fd, std::span<const char> body, std::chrono::milliseconds idleWait);
// The same header written to `fd` in one write: a client handed over to a running stream, or a
// live stream's first client once the box has named a service, whose socket has nothing in it
// yet and takes it whole. False, with a line, when it did not all go.
bool sendAnswerTo(int fd, Answer answer, std::string_view modeWord, const char* headerLines = "");

// The configuration's socket options (send and receive buffers, TCP_NODELAY, TCP_MAXSEG) on a
// client's socket, each logged, and the socket made non-blocking.
void setClientSocketOptions(int fd);

// How long the client may take to close its side once the stream or the answer has ended.
inline constexpr std::chrono::milliseconds kClientCloseWait{1000};
// Tells the client nothing more comes and takes in what it still sends (bounded in bytes), until
// it closes or `wait` has passed: a close with unread bytes resets the connection, and the
// client may then lose the answer or the stream's last bytes.
void closeClient(std::chrono::milliseconds wait);

}  // namespace kv
