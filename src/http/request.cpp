#include "http/request.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "buffer/ring.h"
#include "config/config.h"
#include "config/log.h"
#include "buffer/source_reader.h"
#include "http/auth.h"
#include "http/byte_range.h"
#include "http/playlist.h"
#include "http/recording.h"
#include "http/text_view.h"
#include "state/state.h"
#include "psi/audio_preference.h"
#include "psi/stable_pids.h"
#include "service/extra_pids.h"

namespace kv {
namespace {

constexpr const char* kServerName = "kalvinter 1.1";
constexpr std::string_view kRequestStart = "GET /";
constexpr int kRequestFd = 0;
constexpr int kClientFd = 1;
// What the client may still send once it has its answer: enough for any header lines, not
// enough to keep a process busy.
constexpr std::size_t kClientDrainMax = 65536;


bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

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

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

constexpr std::string_view kHeadStart = "HEAD /";
constexpr const char* kRecordingType = "Content-Type: video/mp2t\r\n";

struct QueryKey {
  std::string_view key;
  ExtraPidKind kind;
};

// Logged as "match <key>0x<value>".
constexpr std::array<QueryKey, 3> kPidKeys = {{
    {"pmt=", ExtraPidKind::section},
    {"apid=", ExtraPidKind::audio},
    {"vpid=", ExtraPidKind::video},
}};

// A URL of many keys must not write a line per key.
RepeatedLine matchLines{"match", 16};

void applyToken(std::string_view token) {
  std::int32_t value = 0;
  for (const QueryKey& key : kPidKeys) {
    if (token.starts_with(key.key) && scanInteger(after(token, key.key.size()), value)) {
      logRepeated(matchLines, "match %.*s0x%x\n", static_cast<int>(key.key.size()), key.key.data(), static_cast<unsigned>(value));
      appendExtraPid(key.kind, value);
      return;
    }
  }
  if (token.starts_with("lang=")) {
    std::string_view rest = after(token, 5);
    std::size_t begin = 0;
    while (begin < rest.size() && isSpace(rest[begin])) ++begin;
    std::size_t end = begin;
    while (end < rest.size() && !isSpace(rest[end])) ++end;
    if (end == begin) return;
    setAudioWishLang(std::string_view{rest.data() + begin, end - begin});
    std::string_view lang = audioWishLang();
    logRepeated(matchLines, "match lang=%100.*s\n", static_cast<int>(lang.size()), lang.data());
    return;
  }
  if (token.starts_with("langpid=") && scanInteger(after(token, 8), value)) {
    logRepeated(matchLines, "match langpid=0x%x\n", static_cast<unsigned>(value));
    setAudioWishPid(value);
    return;
  }
  if (token.starts_with("stablepids=") && scanInteger(after(token, 11), value)) {
    setStablePidsWish(value > 0 ? 1 : 0);
    logRepeated(matchLines, "match stablepids=%d\n", value > 0 ? 1 : 0);
  }
}

// In file mode every check on the path comes before the answer, so what is refused gets 400.
bool filePathAccepted(std::string_view afterGet, RecordingPath& path) {
  switch (takeFilePath(afterGet, path)) {
    case PathOutcome::taken:
      return confineToFileRoot(config().fileroot.data(), path);
    case PathOutcome::noSuffix:
      logMessage("request refused: no .ts in the path\n");
      return false;
    case PathOutcome::tooLong:
      logMessage("path of %zu characters refused, at most %d\n", path.length, kFilePathMax);
      return false;
  }
  return false;
}

struct AnswerRow {
  Answer answer;
  const char* status;
  int exitStatus;
};

// A stream that has ended, and a HEAD answered, end with 0; every refusal and failure with 1.
constexpr std::array<AnswerRow, 7> kAnswers = {{
    {Answer::ok, "200 OK", 0},
    {Answer::partialContent, "206 Partial Content", 0},
    {Answer::badRequest, "400 Bad request", 1},
    {Answer::unauthorized, "401 Unauthorized", 1},
    {Answer::notFound, "404 Not Found", 1},
    {Answer::rangeNotSatisfiable, "416 Range Not Satisfiable", 1},
    {Answer::serviceUnavailable, "503 Service Unavailable", 1},
}};

const AnswerRow& rowOf(Answer answer) { return kAnswers[static_cast<std::size_t>(answer)]; }
static_assert(kAnswers[static_cast<std::size_t>(Answer::serviceUnavailable)].answer == Answer::serviceUnavailable);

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

std::string_view headerValue(std::string_view block, std::string_view name) {
  while (!block.empty()) {
    const std::size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !equalIgnoringCase(line.substr(0, colon), name)) continue;
    std::string_view value = after(line, colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && isSpace(value.back())) value.remove_suffix(1);
    return value;
  }
  return {};
}

namespace {

__attribute__((format(printf, 2, 3))) void setHeaderLines(Request& request, const char* format, ...) {
  va_list values;
  va_start(values, format);
  std::vsnprintf(request.headerLines.data(), request.headerLines.size(), format, values);
  va_end(values);
}

Request answered(Answer answer) { return {answer, false, {}, {}}; }

// With authfile set, the URL token's value is not written to the log.
void logRequestLine(std::string_view request, bool authRequired) {
  const std::size_t targetStart = request.starts_with(kHeadStart) ? kHeadStart.size() : kRequestStart.size();
  const std::string_view token = authRequired ? urlToken(after(request, targetStart)) : std::string_view{};
  if (token.empty()) {
    logMessage("request %.*s\n", static_cast<int>(request.size()), request.data());
    return;
  }
  const auto before = static_cast<std::size_t>(token.data() - request.data());
  const std::string_view rest = after(request, before + token.size());
  logMessage("request %.*s*%.*s\n", static_cast<int>(before), request.data(), static_cast<int>(rest.size()),
             rest.data());
}

// The client's address for a refusal's log line.
const char* clientAddress() {
  static std::array<char, INET6_ADDRSTRLEN + 8> text{};
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(kRequestFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "an unknown address";
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text.data(), text.size());
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text.data(), text.size());
  } else {
    return "a local socket";
  }
  return text.data();
}

// File mode, once the path is accepted: the recording is opened before the answer, whose
// status and length lines depend on its size and on the Range the player asks for.
Request planRecording(const RecordingPath& path, bool head, std::string_view rangeValue) {
  const int fd = openRecording(path);
  if (fd < 0) return answered(Answer::notFound);
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    logMessage("cannot open %s: %s\n", path.text.data(), std::strerror(errno));
    close(fd);
    return answered(Answer::notFound);
  }
  setSourceFd(fd);
  const auto size = static_cast<long long>(status.st_size);
  Request request;
  // A recording still being written has no length yet: it is answered whole, without one.
  const std::int32_t followSeconds = config().followgrowing;
  const bool growing = followSeconds > 0 && recordingGrewRecently(fd);
  if (growing) logMessage("recording still growing, %lld bytes so far: answered whole, without a length\n", size);
  if (head) {
    logMessage("head request, %lld bytes\n", size);
    request = answered(Answer::ok);
    if (growing) {
      setHeaderLines(request, "%s", kRecordingType);
    } else {
      setHeaderLines(request, "%sContent-Length: %lld\r\n", kRecordingType, size);
    }
    return request;
  }
  ByteRange range;
  switch (growing ? RangeAnswer::whole : parseByteRange(rangeValue, size, range)) {
    case RangeAnswer::whole:
      if (followSeconds > 0) setFollowGrowth(followSeconds);
      return {Answer::ok, true, {}, {}};
    case RangeAnswer::unsatisfiable:
      logMessage("range %.*s not satisfiable, %lld bytes\n", static_cast<int>(rangeValue.size()), rangeValue.data(), size);
      request = answered(Answer::rangeNotSatisfiable);
      setHeaderLines(request, "Content-Range: bytes */%lld\r\n", size);
      return request;
    case RangeAnswer::partial:
      break;
  }
  const std::int64_t count = range.last - range.first + 1;
  if (lseek(fd, static_cast<off_t>(range.first), SEEK_SET) != static_cast<off_t>(range.first)) {
    logMessage("cannot seek to %lld in %s: %s\n", static_cast<long long>(range.first), path.text.data(), std::strerror(errno));
    return answered(Answer::notFound);
  }
  setFileByteLimit(count);
  logMessage("range %lld-%lld of %lld bytes\n", static_cast<long long>(range.first),
             static_cast<long long>(range.last), size);
  request = {Answer::partialContent, true, {}, {}};
  setHeaderLines(request, "%sContent-Range: bytes %lld-%lld/%lld\r\nContent-Length: %lld\r\n", kRecordingType,
                 static_cast<long long>(range.first), static_cast<long long>(range.last), size,
                 static_cast<long long>(count));
  return request;
}

// A playlist is answered without taking anybody's stream. On the file port it lists the
// recordings under fileroot; without fileroot there is none, rather than a listing of the disk.
Request playlistAnswer(bool head, std::string_view host, const Credentials* offered) {
  std::span<const char> text;
  if (sourceMode() == SourceMode::file) {
    if (config().fileroot[0] == '\0') {
      logMessage("request refused: no playlist of recordings without fileroot\n");
      return answered(Answer::notFound);
    }
    text = recordingsPlaylist(config().fileroot.data(), host, offered);
  } else {
    text = livePlaylist(host, offered);
  }
  Request answer = answered(Answer::ok);
  setHeaderLines(answer, "Content-Type: audio/x-mpegurl\r\nContent-Length: %zu\r\n", text.size());
  if (!head) answer.body = text;
  return answer;
}

}  // namespace

int exitStatusOf(Answer answer) { return rowOf(answer).exitStatus; }

void sendAnswer(Answer answer, std::string_view modeWord, const char* headerLines, std::span<const char> body) {
  std::printf("HTTP/1.1 %s\r\nServer: %s (%.*s)\r\n%s\r\n", rowOf(answer).status, kServerName,
              static_cast<int>(modeWord.size()), modeWord.data(), headerLines);
  std::fflush(stdout);
  if (body.empty()) return;
  // A client that stops reading must not hold the process: the writes wait with a deadline.
  fcntl(kClientFd, F_SETFL, fcntl(kClientFd, F_GETFL) | O_NONBLOCK);
  const Clock::time_point deadline = Clock::now() + kBodyWait;
  while (!body.empty()) {
    const ssize_t sent = write(kClientFd, body.data(), body.size());
    if (sent > 0) {
      body = body.subspan(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && !mayTryAgain(errno)) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || quitRequested()) break;
    pollfd request{kClientFd, POLLOUT, 0};
    poll(&request, 1, static_cast<int>(left.count()));
  }
  if (!body.empty()) logMessage("answer cut off: the client took no more for %lld ms\n", static_cast<long long>(kBodyWait.count()));
}

Request readRequest() {
  std::span<std::uint8_t> memory = ringMemory();
  std::span<char> line{reinterpret_cast<char*>(memory.data()), memory.size()};
  const Clock::time_point deadline = Clock::now() + kRequestLineWait;
  const LineRead read = readRequestLine(kRequestFd, line);
  const std::string_view request{line.data(), static_cast<std::size_t>(read.stored)};
  const bool authRequired = config().authfile[0] != '\0';
  logRequestLine(request, authRequired);
  // Told to stop before the request came: a newer request has the stream, or the process ends.
  if (read.end == LineEnd::stopped) return answered(Answer::serviceUnavailable);
  // A client that has gone is not served; above all, it takes nobody's stream.
  if (read.end == LineEnd::closed) {
    logMessage("request refused: the client closed before the end of its request line\n");
    return answered(Answer::badRequest);
  }
  const bool head = request.starts_with(kHeadStart);
  const std::string_view afterPath = after(request, head ? kHeadStart.size() : kRequestStart.size());
  // The header lines go into the memory after the request line, within the same bounds; they
  // are read once, and only where an answer depends on them.
  const std::size_t used = request.size() + 1;
  const std::size_t room = std::min<std::size_t>(kRequestLineMax + 1, line.size()) - std::min<std::size_t>(used, kRequestLineMax + 1);
  std::span<char> block = line.subspan(used, room);
  int headerLength = -1;
  auto headers = [&]() -> std::string_view {
    if (headerLength < 0) headerLength = readHeaderLines(kRequestFd, block, deadline);
    return {block.data(), static_cast<std::size_t>(headerLength)};
  };
  Credentials offered;
  if (authRequired) {
    const AuthOutcome outcome = authorise(config().authfile.data(), afterPath, headerValue(headers(), "authorization"), offered);
    if (outcome != AuthOutcome::granted) {
      logMessage("request refused: %s from %s\n", authOutcomeText(outcome), clientAddress());
      Request answer = answered(Answer::unauthorized);
      setHeaderLines(answer, "WWW-Authenticate: Basic realm=\"kalvinter\"\r\n");
      return answer;
    }
  }
  if (!head && !request.starts_with(kRequestStart)) return answered(Answer::badRequest);
  if (isPlaylistTarget(afterPath)) {
    return playlistAnswer(head, headerValue(headers(), "host"), authRequired ? &offered : nullptr);
  }
  if (sourceMode() != SourceMode::file) {
    if (head) {
      logMessage("head request\n");
      Request answer = answered(Answer::ok);
      setHeaderLines(answer, "%s", kRecordingType);
      return answer;
    }
    parseQuery(afterPath);
    return {Answer::ok, true, {}, {}};
  }
  RecordingPath path;
  if (!filePathAccepted(afterPath, path)) return answered(Answer::badRequest);
  return planRecording(path, head, headerValue(headers(), "range"));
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

void parseQuery(std::string_view query) {
  std::string_view rest = query.substr(0, query.find('\0'));
  while (!rest.empty()) {
    std::size_t end = rest.find('&');
    std::string_view token = rest.substr(0, end);
    if (!token.empty()) applyToken(token);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  logRepeatSummaries();
}

}  // namespace kv
