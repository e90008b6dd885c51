#include "http/request.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "buffer/ring.h"
#include "config/config.h"
#include "config/log.h"
#include "buffer/source_reader.h"
#include "http/byte_range.h"
#include "http/recording.h"
#include "state/state.h"
#include "psi/audio_preference.h"
#include "psi/stable_pids.h"
#include "service/extra_pids.h"

namespace kv {
namespace {

constexpr const char* kServerName = "kalvinter 1.1";
constexpr std::string_view kRequestStart = "GET /";

// The text after its first `count` bytes (none when it is shorter). Unlike substr it cannot
// throw, which keeps the C++ runtime's exception machinery out of the program.
std::string_view after(std::string_view text, std::size_t count) {
  text.remove_prefix(std::min(count, text.size()));
  return text;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Reads one byte at a time where fd 0 is not a socket (the newline must stay the last byte
// taken); on a socket a peek finds the newline, so a whole line costs two reads.
int readChunk(int fd, char* into, int room) {
  ssize_t peeked = recv(fd, into, static_cast<std::size_t>(room), MSG_PEEK);
  if (peeked < 0 && errno == ENOTSOCK) return static_cast<int>(read(fd, into, 1));
  if (peeked <= 0) return static_cast<int>(peeked);
  const void* newline = std::memchr(into, '\n', static_cast<std::size_t>(peeked));
  std::size_t wanted = newline != nullptr
                           ? static_cast<std::size_t>(static_cast<const char*>(newline) - into) + 1
                           : static_cast<std::size_t>(peeked);
  return static_cast<int>(read(fd, into, wanted));
}

// `headers` are further header lines, each ending in CRLF.
void answer(const char* status, std::string_view modeWord, const char* headers = "") {
  std::printf("HTTP/1.1 %s\r\nServer: %s (%.*s)\r\n%s\r\n", status, kServerName, static_cast<int>(modeWord.size()),
              modeWord.data(), headers);
  std::fflush(stdout);
}

using Clock = std::chrono::steady_clock;

// One line into `line` (then a NUL), until its newline, the limit, the client's close or the
// deadline. Returns the bytes stored; `timedOut` tells whether the deadline ended it.
int readLine(int fd, std::span<char> line, Clock::time_point deadline, bool& timedOut) {
  const int limit = static_cast<int>(line.size()) - 1;
  int stored = 0;
  timedOut = false;
  while (stored < limit) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd request{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&request, 1, static_cast<int>(left.count())) == 0) {
      timedOut = true;
      break;
    }
    int got = readChunk(fd, line.data() + stored, limit - stored);
    if (got <= 0) break;
    stored += got;
    if (line[static_cast<std::size_t>(stored - 1)] == '\n') break;
  }
  line[static_cast<std::size_t>(stored)] = '\0';
  return stored;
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

void applyToken(std::string_view token) {
  std::int32_t value = 0;
  for (const QueryKey& key : kPidKeys) {
    if (token.starts_with(key.key) && scanInteger(after(token, key.key.size()), value)) {
      logMessage("match %.*s0x%x\n", static_cast<int>(key.key.size()), key.key.data(), static_cast<unsigned>(value));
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
    logMessage("match lang=%100.*s\n", static_cast<int>(lang.size()), lang.data());
    return;
  }
  if (token.starts_with("langpid=") && scanInteger(after(token, 8), value)) {
    logMessage("match langpid=0x%x\n", static_cast<unsigned>(value));
    setAudioWishPid(value);
    return;
  }
  if (token.starts_with("stablepids=") && scanInteger(after(token, 11), value)) {
    setStablePidsWish(value > 0 ? 1 : 0);
    logMessage("match stablepids=%d\n", value > 0 ? 1 : 0);
  }
}

// In file mode every check on the path comes before the answer, so what is refused gets 400.
bool filePathAccepted(std::string_view afterGet) {
  return takeFilePath(afterGet) && confineToFileRoot(config().fileroot.data());
}

}  // namespace

int readRequestLine(int fd, std::span<char> line, std::chrono::milliseconds wait) {
  const std::size_t room = std::min<std::size_t>(kRequestLineMax, line.size() - 1) + 1;
  bool timedOut = false;
  const int stored = readLine(fd, line.first(room), Clock::now() + wait, timedOut);
  if (timedOut) logMessage("no complete request line within %lld ms\n", static_cast<long long>(wait.count()));
  return stored;
}

int readHeaderLines(int fd, std::span<char> block, Clock::time_point deadline) {
  if (block.empty()) return 0;
  block[0] = '\0';
  pollfd request{fd, POLLIN, 0};
  const auto startWait = std::min(kHeaderStartWait, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  if (startWait.count() <= 0 || poll(&request, 1, static_cast<int>(startWait.count())) <= 0) return 0;
  int stored = 0;
  while (static_cast<std::size_t>(stored) + 1 < block.size()) {
    bool timedOut = false;
    const int got = readLine(fd, block.subspan(static_cast<std::size_t>(stored)), deadline, timedOut);
    const std::string_view line{block.data() + stored, static_cast<std::size_t>(got)};
    stored += got;
    if (got == 0 || timedOut || line == "\r\n" || line == "\n" || line.back() != '\n') break;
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

// File mode, once the path is accepted: the recording is opened before the answer, whose
// length lines and status depend on its size and on the Range the player asks for.
RequestOutcome answerRecording(std::string_view modeWord, bool head, std::string_view rangeValue) {
  const int fd = openRecording(filePath());
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) {
    if (fd >= 0) close(fd);
    // As ever: the 200 answer, then the connection closes.
    answer("200 OK", modeWord);
    return RequestOutcome::stream;
  }
  setSourceFd(fd);
  const auto size = static_cast<std::int64_t>(status.st_size);
  std::array<char, 160> headers{};
  if (head) {
    logMessage("head request, %lld bytes\n", static_cast<long long>(size));
    std::snprintf(headers.data(), headers.size(), "%sContent-Length: %lld\r\n", kRecordingType,
                  static_cast<long long>(size));
    answer("200 OK", modeWord, headers.data());
    return RequestOutcome::answered;
  }
  ByteRange range;
  switch (parseByteRange(rangeValue, size, range)) {
    case RangeAnswer::whole:
      answer("200 OK", modeWord);
      return RequestOutcome::stream;
    case RangeAnswer::unsatisfiable:
      logMessage("range %.*s not satisfiable, %lld bytes\n", static_cast<int>(rangeValue.size()), rangeValue.data(),
                 static_cast<long long>(size));
      std::snprintf(headers.data(), headers.size(), "Content-Range: bytes */%lld\r\n", static_cast<long long>(size));
      answer("416 Range Not Satisfiable", modeWord, headers.data());
      return RequestOutcome::refused;
    case RangeAnswer::partial:
      break;
  }
  const std::int64_t count = range.last - range.first + 1;
  if (lseek(fd, static_cast<off_t>(range.first), SEEK_SET) != static_cast<off_t>(range.first)) {
    logMessage("cannot seek to %lld: %s\n", static_cast<long long>(range.first), std::strerror(errno));
    answer("200 OK", modeWord);
    close(fd);
    setSourceFd(-1);
    return RequestOutcome::stream;
  }
  setFileByteLimit(count);
  logMessage("range %lld-%lld of %lld bytes\n", static_cast<long long>(range.first),
             static_cast<long long>(range.last), static_cast<long long>(size));
  std::snprintf(headers.data(), headers.size(), "%sContent-Range: bytes %lld-%lld/%lld\r\nContent-Length: %lld\r\n",
                kRecordingType, static_cast<long long>(range.first), static_cast<long long>(range.last),
                static_cast<long long>(size), static_cast<long long>(count));
  answer("206 Partial Content", modeWord, headers.data());
  return RequestOutcome::stream;
}

}  // namespace

RequestOutcome handleRequest(std::string_view modeWord) {
  std::span<std::uint8_t> memory = ringMemory();
  std::span<char> line{reinterpret_cast<char*>(memory.data()), memory.size()};
  const Clock::time_point deadline = Clock::now() + kRequestLineWait;
  const std::string_view request{line.data(), static_cast<std::size_t>(readRequestLine(0, line))};
  logMessage("request %.*s\n", static_cast<int>(request.size()), request.data());
  const bool fileMode = sourceMode() == SourceMode::file;
  const bool head = fileMode && request.starts_with(kHeadStart);
  const std::size_t pathStart = head ? kHeadStart.size() : kRequestStart.size();
  if ((!head && !request.starts_with(kRequestStart)) || (fileMode && !filePathAccepted(after(request, pathStart)))) {
    answer("400 Bad request", modeWord);
    return RequestOutcome::refused;
  }
  if (!fileMode) {
    answer("200 OK", modeWord);
    parseQuery(after(request, kRequestStart.size()));
    return RequestOutcome::stream;
  }
  // The header lines go into the memory after the request line, within the same bounds.
  const std::size_t used = request.size() + 1;
  const std::size_t room = std::min<std::size_t>(kRequestLineMax + 1, line.size()) - std::min<std::size_t>(used, kRequestLineMax + 1);
  std::span<char> block = line.subspan(used, room);
  const int headerLength = readHeaderLines(0, block, deadline);
  return answerRecording(modeWord, head, headerValue({block.data(), static_cast<std::size_t>(headerLength)}, "range"));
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
}

}  // namespace kv
