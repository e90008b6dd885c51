#include "psi/language_table.h"

#include <algorithm>

namespace kv {
namespace {

constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool sameCode(std::string_view rowCode, std::string_view key) {
  for (std::size_t i = 0; i < 3; ++i) {
    if (lowerAscii(rowCode[i]) != lowerAscii(key[i])) return false;
  }
  return true;
}

constexpr bool tableIsWellFormed() {
  int bibliographicDiffers = 0;
  for (std::size_t i = 0; i < languageTable.size(); ++i) {
    const LanguageRow& row = languageTable[i];
    if (row.code.size() != 3 || row.bibliographic.size() != 3 || row.name.empty()) return false;
    if (i > 0 && !(languageTable[i - 1].code < row.code)) return false;
    if (row.code != row.bibliographic) ++bibliographicDiffers;
  }
  return bibliographicDiffers == 23;
}
static_assert(tableIsWellFormed());

}  // namespace

std::string_view languageName(std::string_view code) {
  std::string_view text = code.substr(0, std::min(code.find('\0'), code.size()));
  if (text.size() >= 3) {
    for (const LanguageRow& row : languageTable) {
      if (sameCode(row.code, text) || sameCode(row.bibliographic, text)) return row.name;
    }
  }
  return text;
}

}  // namespace kv
