// One JSON object on one line, built into a fixed buffer: the request log's records and the
// control socket's answers. Keys and texts are the simulator's own (no escaping beyond what
// its names need); a line that would not fit is cut and marked as such.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace boxsim {

struct JsonLine {
  std::array<char, 65536> text{};
  std::size_t length = 0;
  bool needComma = false;
  bool truncated = false;
};

void jsonBegin(JsonLine& line);
void jsonEnd(JsonLine& line);
void jsonKey(JsonLine& line, const char* key);
void jsonInt(JsonLine& line, const char* key, long long value);
// A number already written as text (e.g. a time with its fraction).
void jsonNumberText(JsonLine& line, const char* key, const char* digits);
void jsonBool(JsonLine& line, const char* key, bool value);
void jsonString(JsonLine& line, const char* key, const char* value);
void jsonHex(JsonLine& line, const char* key, std::span<const std::uint8_t> bytes);
// Opens an object or array under `key` (nullptr: as an element of the enclosing array).
void jsonObjectBegin(JsonLine& line, const char* key);
void jsonObjectEnd(JsonLine& line);
void jsonArrayBegin(JsonLine& line, const char* key);
void jsonArrayEnd(JsonLine& line);

}  // namespace boxsim
