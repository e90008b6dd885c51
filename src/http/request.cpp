#include "http/request.h"

#include <poll.h>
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
#include "http/recording.h"
#include "state/state.h"
#include "psi/audio_preference.h"
#include "service/extra_pids.h"

namespace kv {
namespace {

constexpr const char* kServerName = "kalvinter 1.1";
constexpr std::string_view kRequestStart = "GET /";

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

void answer(const char* status, char** argv) {
  std::printf("HTTP/1.1 %s\r\nServer: %s (%s)\r\n\r\n", status, kServerName, argv[1] + 1);
  std::fflush(stdout);
}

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
    if (token.starts_with(key.key) && scanInteger(token.substr(key.key.size()), value)) {
      logMessage("match %.*s0x%x\n", static_cast<int>(key.key.size()), key.key.data(), static_cast<unsigned>(value));
      appendExtraPid(key.kind, value);
      return;
    }
  }
  if (token.starts_with("lang=")) {
    std::string_view rest = token.substr(5);
    std::size_t begin = 0;
    while (begin < rest.size() && isSpace(rest[begin])) ++begin;
    std::size_t end = begin;
    while (end < rest.size() && !isSpace(rest[end])) ++end;
    if (end == begin) return;
    setAudioWishLang(rest.substr(begin, end - begin));
    std::string_view lang = audioWishLang();
    logMessage("match lang=%100.*s\n", static_cast<int>(lang.size()), lang.data());
    return;
  }
  if (token.starts_with("langpid=") && scanInteger(token.substr(8), value)) {
    logMessage("match langpid=0x%x\n", static_cast<unsigned>(value));
    setAudioWishPid(value);
  }
}

// In file mode every check on the path comes before the answer, so what is refused gets 400.
bool filePathAccepted(std::string_view afterGet) {
  return takeFilePath(afterGet) && confineToFileRoot(config().fileroot.data());
}

}  // namespace

int readRequestLine(int fd, std::span<char> line, std::chrono::milliseconds wait) {
  int limit = static_cast<int>(std::min<std::size_t>(kRequestLineMax, line.size() - 1));
  int stored = 0;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (stored < limit) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd request{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&request, 1, static_cast<int>(left.count())) == 0) {
      logMessage("no complete request line within %lld ms\n", static_cast<long long>(wait.count()));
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

int handleRequest(char** argv) {
  std::span<std::uint8_t> memory = ringMemory();
  std::span<char> line{reinterpret_cast<char*>(memory.data()), memory.size()};
  int length = readRequestLine(0, line);
  logMessage("request %s\n", line.data());
  std::string_view request{line.data(), static_cast<std::size_t>(length)};
  if (!request.starts_with(kRequestStart) ||
      (sourceMode() == SourceMode::file && !filePathAccepted(request.substr(kRequestStart.size())))) {
    answer("400 Bad request", argv);
    return 0;
  }
  answer("200 OK", argv);
  if (sourceMode() == SourceMode::live) parseQuery(line.data() + kRequestStart.size());
  return 1;
}

void parseQuery(const char* text) {
  std::string_view rest{text};
  while (!rest.empty()) {
    std::size_t end = rest.find('&');
    std::string_view token = rest.substr(0, end);
    if (!token.empty()) applyToken(token);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

}  // namespace kv
