#include "http/answer.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>

#include "config/config.h"
#include "config/log.h"
#include "state/state.h"

namespace kv {
namespace {

constexpr const char* kServerName = "kalvinter 1.1";

constexpr int kRequestFd = 0;
constexpr int kClientFd = 1;
// What the client may still send once it has its answer: enough for any header lines, not
// enough to keep a process busy.
constexpr std::size_t kClientDrainMax = 65536;

using Clock = std::chrono::steady_clock;

struct AnswerRow {
  Answer answer;
  int status;
  const char* text;
  int exitStatus;
};

// A stream that has ended, and a HEAD or a playlist answered, end with 0; every refusal and
// failure with 1.
constexpr std::array<AnswerRow, 7> kAnswers = {{
    {Answer::ok, 200, "OK", 0},
    {Answer::partialContent, 206, "Partial Content", 0},
    {Answer::badRequest, 400, "Bad request", 1},
    {Answer::unauthorized, 401, "Unauthorized", 1},
    {Answer::notFound, 404, "Not Found", 1},
    {Answer::rangeNotSatisfiable, 416, "Range Not Satisfiable", 1},
    {Answer::serviceUnavailable, 503, "Service Unavailable", 1},
}};

constexpr bool rowsInAnswerOrder() {
  for (std::size_t i = 0; i < kAnswers.size(); ++i) {
    if (static_cast<std::size_t>(kAnswers[i].answer) != i) return false;
  }
  return true;
}
static_assert(rowsInAnswerOrder());

const AnswerRow& rowOf(Answer answer) { return kAnswers[static_cast<std::size_t>(answer)]; }

int setIntOption(int fd, int level, int option, int value) {
  return setsockopt(fd, level, option, &value, sizeof value);
}

using HeaderText = std::array<char, 512>;

// The status and Server lines (the mode word cut at kMaxModeWord), the header lines and the empty
// line; its length, or 0 when it does not fit.
constexpr std::size_t kMaxModeWord = 64;
std::size_t formatHeader(HeaderText& text, const AnswerRow& row, std::string_view modeWord, const char* headerLines) {
  const int length = std::snprintf(text.data(), text.size(), "HTTP/1.1 %d %s\r\nServer: %s (%.*s)\r\n%s\r\n", row.status,
                                   row.text, kServerName, static_cast<int>(std::min(modeWord.size(), kMaxModeWord)),
                                   modeWord.data(), headerLines);
  return length > 0 && static_cast<std::size_t>(length) < text.size() ? static_cast<std::size_t>(length) : 0;
}

bool mayTryAgain(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

}  // namespace

int exitStatusOf(Answer answer) { return rowOf(answer).exitStatus; }

void sendAnswer(Answer answer, std::string_view modeWord, const char* headerLines, std::span<const char> body) {
  const AnswerRow& row = rowOf(answer);
  HeaderText text{};
  std::fwrite(text.data(), 1, formatHeader(text, row, modeWord, headerLines), stdout);
  std::fflush(stdout);
  if (body.empty()) return;
  // A client that stops reading must not hold the process: the writes wait with a deadline.
  fcntl(kClientFd, F_SETFL, fcntl(kClientFd, F_GETFL) | O_NONBLOCK);
  if (!sendBody(kClientFd, body, kBodyWait)) {
    logMessage("answer cut off: the client took no more for %lld ms\n", static_cast<long long>(kBodyWait.count()));
  }
}

bool sendBody(int fd, std::span<const char> body, std::chrono::milliseconds idleWait) {
  // A client on a slow link takes a large body over longer than the wait: only a client that
  // takes nothing for that long is given up on.
  Clock::time_point deadline = Clock::now() + idleWait;
  while (!body.empty()) {
    const ssize_t sent = write(fd, body.data(), body.size());
    if (sent > 0) {
      body = body.subspan(static_cast<std::size_t>(sent));
      deadline = Clock::now() + idleWait;
      continue;
    }
    if (sent < 0 && !mayTryAgain(errno)) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || quitRequested()) return false;
    pollfd request{fd, POLLOUT, 0};
    poll(&request, 1, static_cast<int>(left.count()));
  }
  return true;
}

void setClientSocketOptions(int fd) {
  const Config& settings = config();
  int result = setIntOption(fd, SOL_SOCKET, SO_SNDBUF, settings.so_sndbuf);
  logMessage("consumer) so_sndbuf <= %i = %i\n", settings.so_sndbuf, result);
  result = setIntOption(fd, SOL_SOCKET, SO_RCVBUF, settings.so_rcvbuf);
  logMessage("consumer) so_rcvbuf <= %i =%i \n", settings.so_rcvbuf, result);
  setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, settings.tcp_nodelay);
  setIntOption(fd, IPPROTO_TCP, TCP_MAXSEG, settings.tcp_maxseg);
  // The flags word is replaced whole, without reading it first.
  fcntl(fd, F_SETFL, O_NONBLOCK);
}

bool sendAnswerTo(int fd, Answer answer, std::string_view modeWord, const char* headerLines) {
  HeaderText text{};
  const std::size_t length = formatHeader(text, rowOf(answer), modeWord, headerLines);
  const ssize_t sent = write(fd, text.data(), length);
  if (length > 0 && sent == static_cast<ssize_t>(length)) return true;
  logMessage("answer not sent whole: %d of %zu bytes\n", static_cast<int>(sent), length);
  return false;
}

void closeClient(std::chrono::milliseconds wait) {
  shutdown(kClientFd, SHUT_WR);
  const Clock::time_point deadline = Clock::now() + wait;
  std::array<char, 4096> discarded{};
  std::size_t taken = 0;
  while (taken < kClientDrainMax) {
    pollfd request{kRequestFd, POLLIN, 0};
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    const int ready = poll(&request, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR && !quitRequested()) continue;
    if (ready <= 0) return;
    const ssize_t got = read(kRequestFd, discarded.data(), discarded.size());
    if (got < 0 && mayTryAgain(errno) && !quitRequested()) continue;
    if (got <= 0) return;
    taken += static_cast<std::size_t>(got);
  }
}

}  // namespace kv
