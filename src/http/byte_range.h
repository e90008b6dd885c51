// The one byte range a player may ask of a recording ("Range: bytes=N-", "bytes=N-M" or
// "bytes=-N"), checked against the recording's size. Used by the request handling in file mode.
#pragma once

#include <cstdint>
#include <string_view>

namespace kv {

enum class RangeAnswer : std::uint8_t {
  whole,          // no range, several ranges or one that cannot be parsed: the whole file
  partial,        // 206 with these bytes
  unsatisfiable,  // 416: the range starts past the end
};

struct ByteRange {
  std::int64_t first = 0;
  std::int64_t last = 0;  // inclusive
};

// `value` is the Range header's value; `size` the recording's size in bytes.
RangeAnswer parseByteRange(std::string_view value, std::int64_t size, ByteRange& range);

}  // namespace kv
