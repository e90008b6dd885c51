/*
 * Turns the words of control commands into values: hex byte strings, bounded decimal numbers,
 * on/off, DVR fault names and the CA message style. The CA style is read as a run of key=value
 * words, each routed to a small parser that writes straight into a CaMessageStyle. appendCaStyle
 * writes the same fields back in the same vocabulary. A word that is not accepted makes the parser
 * return false.
 */
#include "control_words.h"

#include <cerrno>

#include "device_protocol.h"

namespace boxsim {

namespace {

bool parseLengthForm(std::string_view text, CaLengthForm& form) {
  if (text == "auto") form = CaLengthForm::shortest;
  else if (text == "short") form = CaLengthForm::shortForm;
  else if (text == "81") form = CaLengthForm::oneByte;
  else if (text == "82") form = CaLengthForm::twoBytes;
  else return false;
  return true;
}

// The inverse of parseLengthForm, so a logged style can be typed back as the same words.
const char* lengthFormName(CaLengthForm form) {
  switch (form) {
    case CaLengthForm::shortForm:
      return "short";
    case CaLengthForm::oneByte:
      return "81";
    case CaLengthForm::twoBytes:
      return "82";
    case CaLengthForm::shortest:
      break;
  }
  return "auto";
}

// "A,B,...": ascending offsets above 0, at most kMaxCaCuts.
bool parseCuts(std::string_view text, CaMessageStyle& style) {
  // Cuts are rebuilt from scratch, and a rejected list keeps the cuts read so far: "10,5" stores
  // 10, then fails on 5 because it is not above 10.
  style.cutCount = 0;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::uint16_t cut = 0;
    if (style.cutCount == kMaxCaCuts || !parseNumber<std::uint16_t>(text.substr(0, comma), cut, kMaxCaMessage) ||
        cut == 0 || (style.cutCount > 0 && cut <= style.cuts[style.cutCount - 1]))
      return false;
    style.cuts[style.cutCount++] = cut;
    // A trailing comma, as in "5,", leaves an empty remainder and ends the loop; "5,,6" fails on
    // the empty piece.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  // "split=" with nothing after it gives no cuts and is rejected.
  return style.cutCount > 0;
}

}  // namespace

// Digits pair into bytes, high nibble first. Blanks and colons are skipped anywhere, even inside a
// byte, so "0a:1B" and "0 a1b" both give 0A 1B. An odd digit count leaves a half byte and fails.
bool parseHex(std::string_view text, std::span<std::uint8_t> bytes, std::size_t& length) {
  length = 0;
  int high = -1;
  for (char c : text) {
    int nibble = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (nibble < 0) {
      if (c == ' ' || c == ':') continue;
      return false;
    }
    if (high < 0) {
      high = nibble;
    } else {
      if (length == bytes.size()) return false;
      bytes[length++] = static_cast<std::uint8_t>(high << 4 | nibble);
      high = -1;
    }
  }
  return high < 0;
}

// Skips leading spaces and consumes one separating space, so "  get  x" yields "get" and leaves "
// x" for the next call.
std::string_view takeWord(std::string_view& text) {
  std::size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(start);
  std::size_t end = text.find(' ');
  std::string_view word = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return word;
}

bool parseDvrFault(std::string_view text, std::int32_t& error) {
  if (text == "io") error = EIO;
  else if (text == "nodev") error = ENODEV;
  else if (text == "again") error = EAGAIN;
  else if (text == "end") error = kFailAtEnd;
  else if (text == "off") error = kFailNone;
  else return false;
  return true;
}

// A word is consumed only once it parses. On a bad key or value, text still starts at that word,
// though earlier words have already changed style.
bool parseCaStyle(std::string_view& text, CaMessageStyle& style) {
  for (;;) {
    std::string_view rest = text;
    std::string_view word = takeWord(rest);
    std::size_t equals = word.find('=');
    // A word without '=', or no word at all, ends the style normally.
    if (equals == std::string_view::npos) return true;
    std::string_view key = word.substr(0, equals);
    std::string_view value = word.substr(equals + 1);
    bool valid = key == "list"     ? parseNumber<std::uint8_t>(value, style.listManagement, 255)
                 : key == "length" ? parseLengthForm(value, style.lengthForm)
                 : key == "split"  ? parseCuts(value, style)
                 : key == "gap"    ? parseNumber<std::uint32_t>(value, style.gapMs, 60000)
                                   : false;
    if (!valid) return false;
    text = rest;
  }
}

void appendCaStyle(JsonLine& line, const CaMessageStyle& style) {
  jsonInt(line, "list", style.listManagement);
  jsonString(line, "length", lengthFormName(style.lengthForm));
  jsonArrayBegin(line, "split");
  for (std::size_t i = 0; i < style.cutCount; ++i) jsonInt(line, nullptr, style.cuts[i]);
  jsonArrayEnd(line);
  jsonInt(line, "gap", style.gapMs);
}

bool parseOnOff(std::string_view text, bool& on) {
  if (text == "on") on = true;
  else if (text == "off") on = false;
  else return false;
  return true;
}

}  // namespace boxsim
