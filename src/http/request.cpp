#include "http/request.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "buffer/source_reader.h"
#include "config/config.h"
#include "config/log.h"
#include "config/text_view.h"
#include "http/auth.h"
#include "http/byte_range.h"
#include "http/playlist.h"
#include "http/request_message.h"
#include "http/request_reader.h"
#include "http/web.h"
#include "recordings/recording.h"
#include "state/state.h"

namespace kv {
namespace {

constexpr int kRequestFd = 0;
constexpr const char* kRecordingType = "Content-Type: video/mp2t\r\n";

using Clock = std::chrono::steady_clock;

__attribute__((format(printf, 2, 3))) void setHeaderLines(Request& request, const char* format, ...) {
  va_list values;
  va_start(values, format);
  std::vsnprintf(request.headerLines.data(), request.headerLines.size(), format, values);
  va_end(values);
}

Request answered(Answer answer) {
  Request request;
  request.answer = answer;
  return request;
}

Request streamed(Answer answer) {
  Request request = answered(answer);
  request.streams = true;
  return request;
}

// A client may send a request line of kRequestLineMax bytes, every time it connects: the log
// keeps its beginning and the count of the rest. With authfile set, the URL token's value is
// written as "*".
constexpr std::size_t kLoggedRequestBytes = 300;

void logRequestLine(std::string_view line, std::string_view target, bool authRequired) {
  const std::string_view token = authRequired ? urlToken(target) : std::string_view{};
  const std::size_t tokenAt = token.empty() ? line.size() : static_cast<std::size_t>(token.data() - line.data());
  const std::string_view head = before(line, tokenAt);
  const std::string_view tail = after(line, tokenAt + token.size());
  const std::string_view shownHead = before(head, kLoggedRequestBytes);
  // The "*" stands where the token was only when all before it is shown.
  const bool starShown = !token.empty() && shownHead.size() == head.size();
  const std::string_view shownTail = starShown ? before(tail, kLoggedRequestBytes - shownHead.size()) : std::string_view{};
  const std::size_t leftOut = line.size() - shownHead.size() - shownTail.size() - (starShown ? token.size() : 0);
  std::array<char, 40> leftOutText{};
  if (leftOut > 0) std::snprintf(leftOutText.data(), leftOutText.size(), "... (%zu more bytes)", leftOut);
  logMessage("request %.*s%s%.*s%s\n", static_cast<int>(shownHead.size()), shownHead.data(), starShown ? "*" : "",
             static_cast<int>(shownTail.size()), shownTail.data(), leftOutText.data());
}

using AddressText = std::array<char, INET6_ADDRSTRLEN + 8>;

// The client's address for a refusal's log line.
AddressText clientAddress() {
  AddressText text{};
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getpeername(kRequestFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::snprintf(text.data(), text.size(), "an unknown address");
  } else if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text.data(), text.size());
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text.data(), text.size());
  } else {
    std::snprintf(text.data(), text.size(), "a local socket");
  }
  return text;
}

// In file mode every check on the path comes before the answer, so what is refused gets 400.
bool filePathAccepted(std::string_view target, RecordingPath& path) {
  switch (takeFilePath(target, path)) {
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
  Request request = answered(Answer::ok);
  request.recordingFd = fd;
  const auto size = static_cast<long long>(status.st_size);
  // A recording still being written has no length yet: it is answered whole, without one.
  const std::int32_t followSeconds = config().followgrowing;
  const bool growing = followSeconds > 0 && recordingGrewRecently(fd);
  if (growing) logMessage("recording still growing, %lld bytes so far: answered whole, without a length\n", size);
  if (head) {
    logMessage("head request, %lld bytes\n", size);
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
      request.streams = true;
      request.followSeconds = std::max<std::int32_t>(followSeconds, 0);
      return request;
    case RangeAnswer::unsatisfiable:
      logMessage("range %.*s not satisfiable, %lld bytes\n", static_cast<int>(rangeValue.size()), rangeValue.data(), size);
      request.answer = Answer::rangeNotSatisfiable;
      setHeaderLines(request, "Content-Range: bytes */%lld\r\n", size);
      return request;
    case RangeAnswer::partial:
      break;
  }
  const std::int64_t count = range.last - range.first + 1;
  if (lseek(fd, static_cast<off_t>(range.first), SEEK_SET) != static_cast<off_t>(range.first)) {
    logMessage("cannot seek to %lld in %s: %s\n", static_cast<long long>(range.first), path.text.data(), std::strerror(errno));
    request.answer = Answer::notFound;
    return request;
  }
  logMessage("range %lld-%lld of %lld bytes\n", static_cast<long long>(range.first),
             static_cast<long long>(range.last), size);
  request.answer = Answer::partialContent;
  request.streams = true;
  request.byteLimit = count;
  setHeaderLines(request, "%sContent-Range: bytes %lld-%lld/%lld\r\nContent-Length: %lld\r\n", kRecordingType,
                 static_cast<long long>(range.first), static_cast<long long>(range.last), size,
                 static_cast<long long>(count));
  return request;
}

// A playlist is answered without taking anybody's stream. On the file port it lists the
// recordings under fileroot; without fileroot there is none, rather than a listing of the disk.
Request playlistAnswer(bool head, const RequestMessage& message, const Credentials* offered, SourceMode mode) {
  const std::string_view host = message.host;
  std::span<const char> text;
  if (mode == SourceMode::file) {
    if (config().fileroot[0] == '\0') {
      logMessage("request refused: no playlist of recordings without fileroot\n");
      return answered(Answer::notFound);
    }
    text = recordingsPlaylist(config().fileroot.data(), host, offered);
  } else {
    text = livePlaylist(host, offered, playlistReaderOf(message.userAgent), config().fileroot.data(), config().fileport);
  }
  Request answer = answered(Answer::ok);
  setHeaderLines(answer, "Content-Type: audio/x-mpegurl\r\nContent-Length: %zu\r\n", text.size());
  if (!head) answer.body = text;
  return answer;
}

}  // namespace

Request readRequest(std::span<std::uint8_t> memory, SourceMode mode) {
  std::span<char> line{reinterpret_cast<char*>(memory.data()), memory.size()};
  const Clock::time_point deadline = Clock::now() + kRequestLineWait;
  const LineRead read = readRequestLine(kRequestFd, line);
  const std::string_view requestLine{line.data(), static_cast<std::size_t>(read.stored)};
  RequestMessage message = parseRequest(requestLine, {});
  const bool authRequired = config().authfile[0] != '\0';
  logRequestLine(requestLine, message.target, authRequired);
  // Told to stop before the request came: a newer request has the stream, or the process ends.
  if (read.end == LineEnd::stopped) return answered(Answer::serviceUnavailable);
  // A client that has gone is not served; above all, it takes nobody's stream.
  if (read.end == LineEnd::closed) {
    logMessage("request refused: the client closed before the end of its request line\n");
    return answered(Answer::badRequest);
  }
  // The header lines go into the memory after the request line, within the same bounds; they
  // are read once, and only where an answer depends on them.
  const std::size_t used = requestLine.size() + 1;
  const std::size_t room = std::min<std::size_t>(kRequestLineMax + 1, line.size()) - std::min<std::size_t>(used, kRequestLineMax + 1);
  const std::span<char> block = line.subspan(used, room);
  bool headersRead = false;
  auto readHeaders = [&] {
    if (headersRead) return;
    headersRead = true;
    const int length = readHeaderLines(kRequestFd, block, deadline);
    message = parseRequest(requestLine, {block.data(), static_cast<std::size_t>(length)});
  };
  Credentials offered;
  if (authRequired) {
    readHeaders();
    const AuthOutcome outcome = authorise(config().authfile.data(), message.target, message.authorization, offered);
    if (outcome != AuthOutcome::granted) {
      logMessage("request refused: %s from %s\n", authOutcomeText(outcome), clientAddress().data());
      Request answer = answered(Answer::unauthorized);
      setHeaderLines(answer, "WWW-Authenticate: Basic realm=\"kalvinter\"\r\n");
      return answer;
    }
  }
  if (message.method == Method::other) {
    logMessage("request refused: only GET and HEAD are served\n");
    return answered(Answer::badRequest);
  }
  const bool head = message.method == Method::head;
  if (message.playlist) {
    readHeaders();
    return playlistAnswer(head, message, authRequired ? &offered : nullptr, mode);
  }
  if (config().web > 0) {
    if (const WebPath path = webPathOf(message.target, mode); path != WebPath::none) return webAnswer(path, head);
  }
  if (mode != SourceMode::file) {
    if (head) {
      logMessage("head request\n");
      Request answer = answered(Answer::ok);
      setHeaderLines(answer, "%s", kRecordingType);
      return answer;
    }
    Request answer = streamed(Answer::ok);
    answer.liveKeys = message.target;
    return answer;
  }
  RecordingPath path;
  if (!filePathAccepted(message.target, path)) return answered(Answer::badRequest);
  readHeaders();
  return planRecording(path, head, message.range);
}

}  // namespace kv
