/*
 * Copies each unreserved byte, and "/" when asked, as itself and every other byte as "%" with two
 * upper-case hex digits; it fails whole once the next piece would not fit.
 */
#include "config/percent_encoding.h"

namespace kv {
namespace {

bool isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

std::optional<std::size_t> percentEncode(std::string_view text, bool keepSlash, std::span<char> out) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::size_t length = 0;
  for (const char c : text) {
    if (isUnreserved(c) || (keepSlash && c == '/')) {
      if (length + 1 > out.size()) return std::nullopt;
      out[length++] = c;
      continue;
    }
    if (length + 3 > out.size()) return std::nullopt;
    // The cast keeps bytes above 0x7F positive for the shift; 0xE9 gives "%E9".
    const auto byte = static_cast<unsigned char>(c);
    out[length++] = '%';
    out[length++] = kHex[byte >> 4];
    out[length++] = kHex[byte & 0x0F];
  }
  return length;
}

}  // namespace kv
