/*
 * Reads a Range header value into one inclusive byte range cut to the recording's size, and sorts
 * it into the whole file, a partial answer or an unsatisfiable one. The helpers trim blanks and
 * tabs, match the "bytes=" unit without regard to case, and read decimal counts with an overflow
 * check. parseByteRange writes `range` only when it returns partial.
 */
#include "http/byte_range.h"

#include <algorithm>
#include <limits>

namespace kv {
namespace {

// The text after its first `count` bytes; unlike substr it cannot throw (no exception code in
// the program).
std::string_view after(std::string_view text, std::size_t count) {
  text.remove_prefix(std::min(count, text.size()));
  return text;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Decimal digits only, the whole text, no overflow.
bool parseCount(std::string_view text, std::int64_t& value) {
  if (text.empty()) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // Stops before value * 10 + digit could pass the int64 maximum.
    if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

bool startsWithUnit(std::string_view text) {
  constexpr std::string_view kUnit = "bytes=";
  if (text.size() < kUnit.size()) return false;
  for (std::size_t i = 0; i < kUnit.size(); ++i) {
    const char c = text[i];
    // Only ASCII capitals are lowered, so "BYTES=" matches too.
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != kUnit[i]) return false;
  }
  return true;
}

}  // namespace

RangeAnswer parseByteRange(std::string_view value, std::int64_t size, ByteRange& range) {
  value = trimmed(value);
  if (!startsWithUnit(value)) return RangeAnswer::whole;
  // 6 is the length of "bytes=".
  const std::string_view spec = trimmed(after(value, 6));
  const std::size_t dash = spec.find('-');
  // Several ranges would need a multipart answer; the whole file serves them all.
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return RangeAnswer::whole;
  const std::string_view firstText = trimmed(spec.substr(0, dash));
  const std::string_view lastText = trimmed(after(spec, dash + 1));
  std::int64_t first = 0;
  std::int64_t last = 0;
  if (firstText.empty()) {
    // The last N bytes.
    if (!parseCount(lastText, last)) return RangeAnswer::whole;
    if (last == 0 || size == 0) return RangeAnswer::unsatisfiable;
    // Size 1000: "bytes=-300" gives {700, 999}, and "bytes=-5000" starts at 0, giving {0, 999}.
    range = {std::max<std::int64_t>(0, size - last), size - 1};
    return RangeAnswer::partial;
  }
  if (!parseCount(firstText, first)) return RangeAnswer::whole;
  if (lastText.empty()) {
    // With size 0 this is -1, but the first >= size check below still answers 416.
    last = size - 1;
  } else if (!parseCount(lastText, last) || last < first) {
    // A reversed range such as "bytes=9-3" is served as the whole file, not as 416.
    return RangeAnswer::whole;
  }
  if (first >= size) return RangeAnswer::unsatisfiable;
  // Size 1000: "bytes=500-2000" gives {500, 999}, while "bytes=1000-" was already unsatisfiable
  // above.
  range = {first, std::min(last, size - 1)};
  return RangeAnswer::partial;
}

}  // namespace kv
