// Byte-for-byte comparison of generated data with a hex dump of both sides on failure.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace kvtest {

// Two lowercase hex digits a byte, as the stand-in's control socket takes and gives bytes.
inline std::string hexOf(std::span<const std::uint8_t> bytes) {
  std::string text;
  // Three chars hold two hex digits and the terminating NUL, and snprintf is bounded by sizeof
  // cell; byte 10 becomes "0a" and byte 255 becomes "ff".
  char cell[3];
  for (std::uint8_t byte : bytes) {
    std::snprintf(cell, sizeof cell, "%02x", byte);
    text += cell;
  }
  return text;
}
inline std::string hexOf(const std::string& bytes) {
  // The chars are viewed as unsigned bytes, so a char above 0x7f still prints as two digits
  // instead of a sign-extended int.
  return hexOf(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

inline std::string hexDump(std::span<const std::uint8_t> bytes) {
  std::string text;
  // Sized for the offset header and for one " xx" cell; every 16th byte starts a new line headed
  // by its offset, so byte 32 opens "\n0020:".
  char cell[24];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) {
      std::snprintf(cell, sizeof cell, "\n%04zx:", i);
      text += cell;
    }
    std::snprintf(cell, sizeof cell, " %02x", bytes[i]);
    text += cell;
  }
  return text;
}

inline ::testing::AssertionResult bytesEqual(std::span<const std::uint8_t> actual,
                                             std::span<const std::uint8_t> expected) {
  std::size_t common = std::min(actual.size(), expected.size());
  // Ends at the first unequal byte, or at the shorter length when one side is a prefix of the
  // other; with sizes 10 and 12 and equal first 10 bytes, the report says byte 10.
  std::size_t first = 0;
  while (first < common && actual[first] == expected[first]) ++first;
  if (first == common && actual.size() == expected.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "first difference at byte " << first << " (sizes " << actual.size() << " and "
         << expected.size() << ")\nactual:" << hexDump(actual) << "\nexpected:" << hexDump(expected);
}

// "47 40 00 13" -> bytes; blanks and line breaks between pairs are ignored.
inline std::vector<std::uint8_t> fromHex(const char* text) {
  std::vector<std::uint8_t> bytes;
  unsigned value = 0;
  int digits = 0;
  // Only hex digits count, and they pair in order whatever lies between them; a lone last digit is
  // dropped because a byte is pushed only after two, so "47 4" gives just 0x47.
  for (const char* p = text; *p; ++p) {
    char c = *p;
    int nibble = c >= '0' && c <= '9' ? c - '0'
                 : c >= 'a' && c <= 'f' ? c - 'a' + 10
                 : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                        : -1;
    if (nibble < 0) continue;
    value = value << 4 | static_cast<unsigned>(nibble);
    if (++digits == 2) {
      bytes.push_back(static_cast<std::uint8_t>(value));
      value = 0;
      digits = 0;
    }
  }
  return bytes;
}

}  // namespace kvtest
