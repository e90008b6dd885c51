/*
 * Encodes and decodes the hand-off message: a two-byte tag, a version byte, a two-byte key length,
 * then the keys taken from a request target. Parsing accepts nothing but one exact message.
 */
#include "process/viewer_handoff.h"

#include <algorithm>

#include "psi/bytes.h"

namespace kv {
namespace {

constexpr std::uint16_t kTag = 0x4B56;  // "KV"
constexpr std::uint8_t kVersion = 1;

// The keys end where the request line's target ends.
std::string_view keysOf(std::string_view target) {
  // The delimiter set is given with length 5 so that NUL belongs to it. The min then cuts the keys
  // at the first delimiter, at the end, or at kMaxHandOffKeys bytes.
  const std::size_t end = target.find_first_of(std::string_view{" \t\r\n\0", 5});
  return target.substr(0, std::min({end, target.size(), kMaxHandOffKeys}));
}

}  // namespace

std::size_t buildHandOff(std::string_view keys, std::span<std::uint8_t, kMaxHandOffMessage> out) {
  const std::string_view sent = keysOf(keys);
  put16(out, 0, kTag);
  put8(out, 2, kVersion);
  put16(out, 3, static_cast<std::uint16_t>(sent.size()));
  std::copy(sent.begin(), sent.end(), out.begin() + kHandOffHeaderBytes);
  return kHandOffHeaderBytes + sent.size();
}

std::optional<HandOff> parseHandOff(std::span<const std::uint8_t> message) {
  ByteReader reader(message);
  const std::uint16_t tag = reader.u16();
  const std::uint8_t version = reader.u8();
  const std::uint16_t length = reader.u16();
  if (!reader.ok() || tag != kTag || version != kVersion || length > kMaxHandOffKeys) return std::nullopt;
  const std::span<const std::uint8_t> keys = reader.bytes(length);
  // Bytes after the keys make the whole message invalid.
  if (!reader.ok() || !reader.atEnd()) return std::nullopt;
  HandOff handOff;
  std::copy(keys.begin(), keys.end(), handOff.keys.begin());
  handOff.keysLength = keys.size();
  return handOff;
}

}  // namespace kv
