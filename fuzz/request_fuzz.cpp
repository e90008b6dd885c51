// Any bytes from the client: the request line reader, the "GET /" test, the live-mode query
// keys and the file path (also resolved inside a fileroot), then the header lines and their
// byte range, the Basic credentials, the URL token, the playlist's target and Host, on a
// ring-sized buffer as start-up uses them.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "http/auth.h"
#include "http/byte_range.h"
#include "http/playlist.h"
#include "http/recording.h"
#include "http/request.h"
#include "psi/audio_preference.h"
#include "service/extra_pids.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::vector<char> ring(100000);
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  int bufferSize = 4 << 20;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = write(fds[0], data + sent, size - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  close(fds[0]);
  int length = kv::readRequestLine(fds[1], ring).stored;
  const std::size_t used = static_cast<std::size_t>(length) + 1;
  std::span<char> block = std::span<char>(ring).subspan(used, ring.size() - used);
  const int headerLength = kv::readHeaderLines(fds[1], block, std::chrono::steady_clock::now() + std::chrono::seconds(1));
  close(fds[1]);
  const std::string_view headers{block.data(), static_cast<std::size_t>(headerLength)};
  kv::ByteRange range;
  kv::parseByteRange(kv::headerValue(headers, "range"), 1 << 30, range);
  const std::string_view request(ring.data(), static_cast<std::size_t>(length));
  // Token lines only: a password line would run crypt_r for every input.
  kv::Credentials offered;
  offered.token = kv::urlToken(request.substr(std::min<std::size_t>(5, request.size())));
  static std::array<char, kv::kMaxCredentialBytes> decoded{};
  offered.basic = kv::decodeBasic(kv::headerValue(headers, "authorization"), decoded, offered.user, offered.password);
  if (offered.basic && offered.password.data()[offered.password.size()] != '\0') __builtin_trap();
  kv::checkCredentials("# tokens\ntoken:abc\ntoken:\nnocolon\n:x\n", offered);
  kv::isUsableHost(kv::headerValue(headers, "host"));
  kv::isPlaylistTarget(request.substr(std::min<std::size_t>(5, request.size())));
  if (request.starts_with("GET /")) {
    kv::resetExtraPids();
    kv::resetAudioWish();
    kv::parseQuery(request.substr(5));
    kv::RecordingPath path;
    if (kv::takeFilePath(request.substr(5), path) == kv::PathOutcome::taken) {
      kv::confineToFileRoot("/tmp", path);
    }
  }
  return 0;
}
