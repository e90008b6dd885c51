#include "http/live_keys.h"

#include <array>

#include "config/config.h"
#include "config/text_view.h"

namespace kv {
namespace {

// Where a token ends: at the next "&", or where the request's text ends.
constexpr std::string_view kTokenEnds{"&\0", 2};

struct KeyRow {
  std::string_view name;
  LiveKeyKind kind;
  ExtraPidKind pidKind;
};

// No name is the beginning of another ("lang=" and "langpid=" differ after "lang"), so at most
// one row matches a token.
constexpr std::array<KeyRow, 7> kKeys = {{
    {"pmt=", LiveKeyKind::extraPid, ExtraPidKind::section},
    {"apid=", LiveKeyKind::extraPid, ExtraPidKind::audio},
    {"vpid=", LiveKeyKind::extraPid, ExtraPidKind::video},
    {"lang=", LiveKeyKind::lang, ExtraPidKind::other},
    {"langpid=", LiveKeyKind::langpid, ExtraPidKind::other},
    {"stablepids=", LiveKeyKind::stablepids, ExtraPidKind::other},
    {"browser=", LiveKeyKind::browser, ExtraPidKind::other},
}};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The run of non-blanks after any blanks.
std::string_view firstWord(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size() && isSpace(text[begin])) ++begin;
  std::size_t end = begin;
  while (end < text.size() && !isSpace(text[end])) ++end;
  return {text.data() + begin, end - begin};
}

std::optional<LiveKey> keyOf(std::string_view token) {
  for (const KeyRow& row : kKeys) {
    if (!token.starts_with(row.name)) continue;
    const std::string_view value = after(token, row.name.size());
    LiveKey key{row.kind, row.name, 0, row.pidKind, {}};
    if (row.kind == LiveKeyKind::lang) {
      key.text = firstWord(value);
      if (key.text.empty()) return std::nullopt;
    } else if (!scanInteger(value, key.number)) {
      return std::nullopt;
    }
    return key;
  }
  return std::nullopt;
}

}  // namespace

std::optional<LiveKey> nextLiveKey(std::string_view& rest) {
  while (!rest.empty()) {
    const std::size_t end = rest.find_first_of(kTokenEnds);
    const std::string_view token = before(rest, end);
    const bool textEnds = end == std::string_view::npos || rest[end] == '\0';
    rest = textEnds ? std::string_view{} : after(rest, end + 1);
    if (std::optional<LiveKey> key = keyOf(token)) return key;
  }
  return std::nullopt;
}

}  // namespace kv
