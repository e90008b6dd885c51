// Any bytes from the client, framed as the reader frames them (the request line up to its
// newline or the limit, the header lines after it, each followed by a NUL in a ring-sized
// buffer): the parse of the request, the live-mode keys and the file path (also resolved inside
// a fileroot), the byte range, the Basic credentials, the URL token, the playlist's Host.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "http/auth.h"
#include "http/byte_range.h"
#include "http/live_keys.h"
#include "http/playlist.h"
#include "http/request_message.h"
#include "http/request_reader.h"
#include "recordings/recording.h"

namespace {

bool within(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::vector<char> ring(100000);
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::size_t lineLength =
      std::min<std::size_t>({newline == std::string_view::npos ? size : newline + 1, size, kv::kRequestLineMax});
  std::memcpy(ring.data(), data, lineLength);
  ring[lineLength] = '\0';
  const std::size_t headerLength = std::min(size - lineLength, static_cast<std::size_t>(kv::kRequestLineMax) - lineLength);
  char* headerStart = ring.data() + lineLength + 1;
  std::memcpy(headerStart, data + lineLength, headerLength);
  headerStart[headerLength] = '\0';
  const std::string_view line(ring.data(), lineLength);
  const std::string_view headers(headerStart, headerLength);

  const kv::RequestMessage message = kv::parseRequest(line, headers);
  if (!within(message.target, line) || !within(message.host, headers) || !within(message.range, headers) ||
      !within(message.authorization, headers)) {
    __builtin_trap();
  }
  kv::ByteRange range;
  kv::parseByteRange(message.range, 1 << 30, range);
  // Token lines only: a password line would run crypt_r for every input.
  kv::Credentials offered;
  offered.token = kv::urlToken(message.target);
  static std::array<char, kv::kMaxCredentialBytes> decoded{};
  offered.basic = kv::decodeBasic(message.authorization, decoded, offered.user, offered.password);
  if (offered.basic && offered.password.data()[offered.password.size()] != '\0') __builtin_trap();
  kv::checkCredentials("# tokens\ntoken:abc\ntoken:\nnocolon\n:x\n", offered);
  kv::isUsableHost(message.host);
  if (message.method == kv::Method::other) return 0;
  std::string_view rest = message.target;
  while (const std::optional<kv::LiveKey> key = kv::nextLiveKey(rest)) {
    if (!within(key->text, message.target) || !within(rest, message.target)) __builtin_trap();
    if (key->kind == kv::LiveKeyKind::lang && key->text.empty()) __builtin_trap();
  }
  kv::RecordingPath path;
  if (kv::takeFilePath(message.target, path) == kv::PathOutcome::taken) {
    if (path.length > kv::kFilePathMax || path.text[path.length] != '\0') __builtin_trap();
    kv::confineToFileRoot("/tmp", path);
  }
  return 0;
}
