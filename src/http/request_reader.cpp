#include "http/request_reader.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "config/log.h"
#include "state/state.h"

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

// Where a wait for the client's bytes ended.
enum class Wait : std::uint8_t { ready, timedOut, stopped, failed };

// Waits until `fd` has bytes or the deadline has passed. A signal that interrupts the wait
// does not shorten it, unless it has ended the process.
Wait waitReadable(int fd, Clock::time_point deadline) {
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Wait::timedOut;
    pollfd request{fd, POLLIN, 0};
    const int ready = poll(&request, 1, static_cast<int>(left.count()));
    if (ready > 0) return Wait::ready;
    if (ready < 0 && errno != EINTR) return Wait::failed;
    if (ready < 0 && quitRequested()) return Wait::stopped;
  }
}

// Reads one byte at a time where fd 0 is not a socket (the newline must stay the last byte
// taken); on a socket a peek finds the newline, so a whole line costs two reads. The peek
// never blocks: the wait before it is the one with the deadline. Returns the bytes stored, 0
// when the client has closed, -1 with errno.
ssize_t readChunk(int fd, char* into, int room) {
  const ssize_t peeked = recv(fd, into, static_cast<std::size_t>(room), MSG_PEEK | MSG_DONTWAIT);
  if (peeked < 0 && errno == ENOTSOCK) return read(fd, into, 1);
  if (peeked <= 0) return peeked;
  const void* newline = std::memchr(into, '\n', static_cast<std::size_t>(peeked));
  std::size_t wanted = newline != nullptr
                           ? static_cast<std::size_t>(static_cast<const char*>(newline) - into) + 1
                           : static_cast<std::size_t>(peeked);
  return read(fd, into, wanted);
}

bool mayTryAgain(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// One line into `line` (then a NUL), until its newline, the limit, the client's close or the
// deadline.
LineRead readLine(int fd, std::span<char> line, Clock::time_point deadline) {
  const int limit = static_cast<int>(line.size()) - 1;
  LineRead result{0, LineEnd::limit};
  while (result.stored < limit) {
    const Wait wait = waitReadable(fd, deadline);
    if (wait != Wait::ready) {
      result.end = wait == Wait::timedOut ? LineEnd::deadline : wait == Wait::stopped ? LineEnd::stopped : LineEnd::closed;
      break;
    }
    const ssize_t got = readChunk(fd, line.data() + result.stored, limit - result.stored);
    if (got < 0 && mayTryAgain(errno) && !quitRequested()) continue;
    if (got <= 0) {
      result.end = got < 0 && quitRequested() ? LineEnd::stopped : LineEnd::closed;
      break;
    }
    result.stored += static_cast<int>(got);
    if (line[static_cast<std::size_t>(result.stored - 1)] == '\n') {
      result.end = LineEnd::newline;
      break;
    }
  }
  line[static_cast<std::size_t>(result.stored)] = '\0';
  return result;
}

}  // namespace

LineRead readRequestLine(int fd, std::span<char> line, std::chrono::milliseconds wait) {
  const std::size_t room = std::min<std::size_t>(kRequestLineMax, line.size() - 1) + 1;
  const LineRead read = readLine(fd, line.first(room), Clock::now() + wait);
  if (read.end == LineEnd::deadline) {
    logMessage("no complete request line within %lld ms\n", static_cast<long long>(wait.count()));
  }
  return read;
}

int readHeaderLines(int fd, std::span<char> block, Clock::time_point deadline) {
  if (block.empty()) return 0;
  block[0] = '\0';
  if (waitReadable(fd, std::min(deadline, Clock::now() + kHeaderStartWait)) != Wait::ready) return 0;
  int stored = 0;
  while (static_cast<std::size_t>(stored) + 1 < block.size()) {
    const LineRead read = readLine(fd, block.subspan(static_cast<std::size_t>(stored)), deadline);
    const std::string_view line{block.data() + stored, static_cast<std::size_t>(read.stored)};
    stored += read.stored;
    if (read.end != LineEnd::newline || line == "\r\n" || line == "\n") break;
  }
  return stored;
}

}  // namespace kv
