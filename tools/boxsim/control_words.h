// The words of the control socket's commands: hex bytes, numbers, on/off, DVR fault names and
// the CA message style's key=value words. Pure parsers (text in, a value out), used by the
// command table (control_commands.cpp).
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "ca_message.h"
#include "json_line.h"

namespace boxsim {

// Hex digits, blanks and colons between them allowed; false for anything else or too much.
bool parseHex(std::string_view text, std::span<std::uint8_t> bytes, std::size_t& length);
// Takes the first blank-separated word off `text`.
std::string_view takeWord(std::string_view& text);
// A decimal number no greater than `limit`, the whole text.
template <typename Number>
bool parseNumber(std::string_view text, Number& value, Number limit) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value <= limit;
}
// The errno of a DVR fault by its name, kFailAtEnd for "end", kFailNone for "off".
bool parseDvrFault(std::string_view text, std::int32_t& error);
// The leading key=value words of a CA command (list=N, length=auto|short|81|82,
// split=A,B,..., gap=MS) over `style`; `text` keeps what follows them.
bool parseCaStyle(std::string_view& text, CaMessageStyle& style);
void appendCaStyle(JsonLine& line, const CaMessageStyle& style);
bool parseOnOff(std::string_view text, bool& on);

}  // namespace boxsim
