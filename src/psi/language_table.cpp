#include "psi/language_table.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace kv {
namespace {

constexpr char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr std::size_t kBibliographicDiffers = 23;

constexpr bool isLowerCode(std::string_view code) {
  return code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Sorted and lower-case, so that a code is found by binary search; no bibliographic code is
// another row's terminology code, so the two searches cannot disagree.
constexpr bool tableIsWellFormed() {
  std::size_t bibliographicDiffers = 0;
  for (std::size_t i = 0; i < languageTable.size(); ++i) {
    const LanguageRow& row = languageTable[i];
    if (!isLowerCode(row.code) || !isLowerCode(row.bibliographic) || row.name.empty()) return false;
    if (i > 0 && !(languageTable[i - 1].code < row.code)) return false;
    if (row.code == row.bibliographic) continue;
    ++bibliographicDiffers;
    for (const LanguageRow& other : languageTable) {
      if (other.code == row.bibliographic) return false;
    }
  }
  return bibliographicDiffers == kBibliographicDiffers;
}
static_assert(tableIsWellFormed());

// The rows whose bibliographic code differs, searched when no terminology code matches.
constexpr std::array<std::uint16_t, kBibliographicDiffers> kBibliographicRows = [] {
  std::array<std::uint16_t, kBibliographicDiffers> rows{};
  std::size_t count = 0;
  for (std::size_t i = 0; i < languageTable.size(); ++i) {
    if (languageTable[i].code != languageTable[i].bibliographic) rows[count++] = static_cast<std::uint16_t>(i);
  }
  return rows;
}();

}  // namespace

// Called for every language descriptor each time the PMT goes out with a priority list: a binary
// search, not a walk through the table.
std::string_view languageName(std::string_view code) {
  std::string_view text = code.substr(0, std::min(code.find('\0'), code.size()));
  if (text.size() < 3) return text;
  const std::array<char, 3> lowered{lowerAscii(text[0]), lowerAscii(text[1]), lowerAscii(text[2])};
  const std::string_view key(lowered.data(), lowered.size());
  const auto row = std::lower_bound(languageTable.begin(), languageTable.end(), key,
                                    [](const LanguageRow& candidate, std::string_view wanted) { return candidate.code < wanted; });
  if (row != languageTable.end() && row->code == key) return row->name;
  for (const std::uint16_t index : kBibliographicRows) {
    if (languageTable[index].bibliographic == key) return languageTable[index].name;
  }
  return text;
}

}  // namespace kv
