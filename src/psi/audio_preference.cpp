#include "psi/audio_preference.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "config/config.h"
#include "config/log.h"
#include "psi/bytes.h"
#include "psi/crc32.h"
#include "psi/language_table.h"
#include "psi/stream_kind.h"

namespace kv {
namespace {

constexpr int kSearchBudget = 100;
constexpr int kWalkBudget = 100;
constexpr std::uint8_t kLanguageDescriptorTag = 0x0A;
constexpr std::size_t kLanguageCodeLength = 3;

std::array<std::uint8_t, kReorderBufferSize> gReorderBuffer{};

bool isAudioEntry(const PmtEntry& entry, const AudioRules& rules) {
  const StreamRules streamRules{.source = StreamSource::pmt, .modernStreams = rules.modernStreams};
  return classifyStream(streamRules, entry.streamType, entry.pid, entry.descriptors) == StreamKind::audio;
}

// MPEG-1 and MPEG-2 audio, AAC in ADTS and in LATM: what a browser's media source takes.
bool isBrowserAudio(const PmtEntry& entry) {
  constexpr std::array<std::uint8_t, 4> kTypes{0x03, 0x04, 0x0F, 0x11};
  return std::find(kTypes.begin(), kTypes.end(), entry.streamType) != kTypes.end();
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// What sscanf(wanted, "Tonoption %d", &option) gives: the word exactly, optional white space, an
// optional sign and at least one digit; -1 otherwise. A number beyond the int range gives -1 too
// (it could not be an ordinal anyway).
int tonoptionNumber(std::string_view wanted) {
  constexpr std::string_view kWord = "Tonoption";
  if (wanted.substr(0, kWord.size()) != kWord) return -1;
  std::size_t i = kWord.size();
  while (i < wanted.size() && isSpace(wanted[i])) ++i;
  bool negative = false;
  if (i < wanted.size() && (wanted[i] == '+' || wanted[i] == '-')) {
    negative = wanted[i] == '-';
    ++i;
  }
  if (i >= wanted.size() || wanted[i] < '0' || wanted[i] > '9') return -1;
  long long value = 0;
  for (; i < wanted.size() && wanted[i] >= '0' && wanted[i] <= '9'; ++i) {
    value = value * 10 + (wanted[i] - '0');
    if (value > INT_MAX) return -1;
  }
  return static_cast<int>(negative ? -value : value);
}

// strncasecmp(name, wanted, strlen(wanted)) == 0, for ASCII letters.
bool nameStartsWith(std::string_view name, std::string_view wanted) {
  if (wanted.size() > name.size()) return false;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (lowerAscii(name[i]) != lowerAscii(wanted[i])) return false;
  }
  return true;
}

int textLength(std::string_view text) { return static_cast<int>(text.size()); }

// The first ISO_639_language_code of an ISO_639_language_descriptor: its first three data bytes,
// as far as the descriptor holds them, up to a NUL.
std::string_view languageCode(const Descriptor& descriptor) {
  std::string_view code(reinterpret_cast<const char*>(descriptor.data.data()),
                        std::min(descriptor.data.size(), kLanguageCodeLength));
  return code.substr(0, std::min(code.find('\0'), code.size()));
}

bool languageMatches(const Descriptor& descriptor, std::string_view wanted, int level) {
  const std::string_view code = languageCode(descriptor);
  const std::string_view name = languageName(code);
  if (level > 1) {
    logMessage("check language %.*s (%.*s)\n", textLength(name), name.data(), textLength(code), code.data());
  }
  if (!nameStartsWith(name, wanted)) return false;
  if (level > 0) {
    logMessage("prefer language %.*s (%.*s) \n", textLength(name), name.data(), textLength(wanted), wanted.data());
  }
  return true;
}

}  // namespace

void setAudioWishLang(AudioWishKeys& keys, std::string_view lang) {
  std::string_view text = lang.substr(0, std::min(lang.find('\0'), lang.size()));
  text = text.substr(0, std::min(text.size(), kMaxLangLength));
  keys.lang.fill('\0');
  std::copy(text.begin(), text.end(), keys.lang.begin());
}

AudioWish audioWishOf(const AudioWishKeys& keys) {
  return {.pid = keys.pid, .lang = std::string_view(keys.lang.data()), .browser = keys.browser};
}

PriorityList splitPriorityList(std::string_view list) {
  PriorityList split;
  list = list.substr(0, std::min({list.find('\0'), list.size(), kMaxPriorityLength}));
  std::copy(list.begin(), list.end(), split.text.begin());
  split.given = !list.empty();
  std::size_t at = 0;
  while (at < list.size()) {
    if (list[at] == '#') {
      ++at;
      continue;
    }
    const std::size_t end = std::min(list.find('#', at), list.size());
    // Tokens are at least one character with a '#' between two: 300 characters hold at most 150.
    split.tokens[split.tokenCount++] = {static_cast<std::uint16_t>(at), static_cast<std::uint16_t>(end - at)};
    at = end;
  }
  return split;
}

std::optional<PmtEntry> findPreferredAudio(std::span<const std::uint8_t> section, std::int32_t audiopid,
                                           std::string_view wanted, const AudioRules& rules) {
  const int level = rules.logLevel;
  const int option = tonoptionNumber(wanted);
  if (level > 1) logMessage("check language %.*s\n", textLength(wanted), wanted.data());

  int budget = kSearchBudget;
  int ordinal = 1;
  PmtLoop loop(section);
  PmtEntry entry;
  while (budget > 0 && loop.next(entry)) {
    if (audiopid > 0) {
      if (entry.pid == audiopid) {
        if (level > 0) logMessage("prefer audiopid=%d\n", audiopid);
        return entry;
      }
      if (level > 0) logMessage("no equal pids 0x%x != 0x%x\n", entry.pid, audiopid);
    } else if (isAudioEntry(entry, rules)) {
      ByteReader descriptors(entry.descriptors);
      Descriptor descriptor;
      while (budget > 0 && nextDescriptor(descriptors, descriptor)) {
        if (descriptor.tag == kLanguageDescriptorTag) {
          // The ordinal is tested at a language descriptor, so an entry without one is counted
          // but never chosen by it.
          if (ordinal == option) {
            if (level > 0) logMessage("prefer Tonoption %d\n", ordinal);
            return entry;
          }
          if (languageMatches(descriptor, wanted, level)) return entry;
        }
        --budget;
      }
      ++ordinal;
    }
    --budget;
  }
  if (budget <= 0 && level > 0) logMessage("error parsing pmt\n");
  return std::nullopt;
}

std::optional<PmtEntry> choosePreferredAudio(std::span<const std::uint8_t> section, const AudioWish& wish,
                                             const PriorityList& list, const AudioRules& rules) {
  // Without a priority list nothing is preferred, whatever the URL wishes.
  if (!list.given) return std::nullopt;
  std::optional<PmtEntry> result;
  if (wish.pid > 0 || !wish.lang.empty()) result = findPreferredAudio(section, wish.pid, wish.lang, rules);
  for (std::size_t i = 0; !result && i < list.tokenCount; ++i) {
    result = findPreferredAudio(section, 0, list.token(i), rules);
  }
  return result;
}

std::optional<PmtEntry> chooseBrowserAudio(std::span<const std::uint8_t> section, std::optional<PmtEntry> preferred,
                                           const AudioRules& rules) {
  if (preferred && isBrowserAudio(*preferred)) return preferred;
  int budget = kSearchBudget;
  bool firstAudio = true;
  PmtLoop loop(section);
  PmtEntry entry;
  while (budget-- > 0 && loop.next(entry)) {
    if (!isAudioEntry(entry, rules)) continue;
    if (isBrowserAudio(entry)) {
      if (firstAudio) return std::nullopt;
      if (rules.logLevel > 0) logMessage("prefer audio pid 0x%x, which a browser decodes\n", entry.pid);
      return entry;
    }
    firstAudio = false;
  }
  return std::nullopt;
}

void reorderAudio(std::span<std::uint8_t> section, const AudioWish& wish, const PriorityList& list) {
  const std::size_t length = section.size();
  if (length > kReorderBufferSize || length < kSectionCrcBytes) return;
  const AudioRules rules{.modernStreams = config().modernstreams > 0 || wish.browser, .logLevel = config().logaudiopriority};
  const int level = rules.logLevel;
  std::span<std::uint8_t> buffer(gReorderBuffer);

  // The content is assembled at `out`. A part that would not fit in the buffer is not copied, but
  // out still grows: that only happens on an irregular path, whose result is discarded below.
  std::size_t out = 0;
  auto append = [&](std::size_t from, std::size_t count) {
    const std::size_t available = from < length ? std::min(count, length - from) : 0;
    if (out + count <= buffer.size()) std::memcpy(buffer.data() + out, section.data() + from, available);
    out += count;
  };

  PmtLoop loop(section);
  append(0, loop.start());

  std::optional<PmtEntry> preferred = choosePreferredAudio(section, wish, list, rules);
  if (wish.browser) preferred = chooseBrowserAudio(section, preferred, rules);

  int budget = kWalkBudget;
  bool inserted = false;
  std::size_t position = loop.start();
  PmtEntry entry;
  while (loop.next(entry)) {
    const std::size_t end = entry.offset + entry.size;
    if (!entry.complete) {
      if (level > 0) logMessage("error reordering audio channels 1 %zu > %zu+1\n", end, length);
      break;
    }
    if (!inserted && isAudioEntry(entry, rules)) {
      if (preferred) {
        if (level > 0) logMessage("insert prefered language\n");
        if (out + preferred->size > length) {
          if (level > 0) logMessage("error reordering audio channels 2\n");
          return;
        }
        // An entry that reaches past the section is cut at its end here; the walk then stops at
        // it (or before it) and it is also part of the rest: irregular, discarded below.
        append(preferred->offset, preferred->size);
      }
      inserted = true;
    }
    if (preferred && entry.offset == preferred->offset) {
      if (level > 1) logMessage("skip prefered language\n");
    } else {
      if (level > 1) logMessage("insert other part\n");
      append(entry.offset, entry.size);
    }
    position = end;
    --budget;
    if (budget < 0) {
      if (level > 0) logMessage("inf loop protector\n");
      break;
    }
  }
  append(position, length - position);

  // Irregular: the preferred entry was dropped (passed over, never inserted) or is there twice
  // (inserted and part of the rest). The section is then left exactly as it came.
  if (out != length) return;

  std::memcpy(section.data(), buffer.data(), length);
  const std::size_t body = length - kSectionCrcBytes;
  put32(section, body, crc32Mpeg(section.first(body)));
}

}  // namespace kv
