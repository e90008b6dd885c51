// Audio preference: the connection's wish (`lang`, `langpid` of the request URL) as the live
// session keeps it, the configured priority list split once, the choice of the preferred audio
// entry of a PMT section (pure: section, wish, list and rules in, an entry out) and the reordering
// that moves it to the first audio position. reorderAudio is called by the live session with the
// wish and the list it holds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "psi/pmt_loop.h"

namespace kv {

inline constexpr std::size_t kMaxLangLength = 100;
inline constexpr std::size_t kReorderBufferSize = 20000;
inline constexpr std::size_t kMaxPriorityLength = 300;

// A wish as the search takes it; `lang` views text held elsewhere.
struct AudioWish {
  std::int32_t pid = 0;  // above 0: the search is by PID alone
  std::string_view lang;
  // A browser's stream (browser=): today's codecs count as audio, and a sound a browser decodes
  // comes first even without a priority list.
  bool browser = false;
};

// The connection's wish as the URL's keys leave it. The language text keeps at most 100
// characters (a longer value is cut) and ends at a NUL byte; the PID is taken as given (0 = none).
struct AudioWishKeys {
  std::array<char, kMaxLangLength + 1> lang{};
  std::int32_t pid = 0;
  bool browser = false;
};
void setAudioWishLang(AudioWishKeys& keys, std::string_view lang);
AudioWish audioWishOf(const AudioWishKeys& keys);

// The priority list (`audiochannelspriority`, at most 300 characters, cut at a NUL) split at '#':
// a run of '#' is one separator, and a leading or trailing '#' gives no empty token. `given`
// tells a list of only '#' from none, since without a list nothing is preferred.
struct PriorityList {
  struct Token {
    std::uint16_t start;
    std::uint16_t length;
  };
  std::array<char, kMaxPriorityLength> text{};
  std::array<Token, kMaxPriorityLength / 2> tokens{};
  std::size_t tokenCount = 0;
  bool given = false;

  std::string_view token(std::size_t index) const {
    return {text.data() + tokens[index].start, tokens[index].length};
  }
};
PriorityList splitPriorityList(std::string_view list);

struct AudioRules {
  bool modernStreams = false;  // `modernstreams`: today's codecs count as audio
  std::int32_t logLevel = 0;   // `logaudiopriority`: above 0 decisions and errors, above 1 details
};

// Searches the section's elementary stream loop for one wish: by PID when audiopid > 0, else by
// "Tonoption N" (the N-th audio entry, chosen at its ISO_639_language_descriptor) or by the
// beginning of a language's English name. At most 100 steps (entries and descriptors together).
std::optional<PmtEntry> findPreferredAudio(std::span<const std::uint8_t> section, std::int32_t audiopid,
                                           std::string_view wanted, const AudioRules& rules);

// The wish order: nothing without a priority list; else the connection's wish (PID or lang),
// then each token of the list in turn.
std::optional<PmtEntry> choosePreferredAudio(std::span<const std::uint8_t> section, const AudioWish& wish,
                                             const PriorityList& list, const AudioRules& rules);

// For a browser, which decodes MPEG audio and AAC but never AC-3, E-AC-3 or DTS (the players built
// into it take the first audio stream of the PMT): `preferred` when a browser decodes it, else the
// first audio entry it decodes; none when there is none, or when the first audio entry is one.
std::optional<PmtEntry> chooseBrowserAudio(std::span<const std::uint8_t> section, std::optional<PmtEntry> preferred,
                                           const AudioRules& rules);

// Rewrites the section in place with the preferred entry (by the connection's wish, the priority
// list and the configured rules) moved before the first audio entry and a recomputed CRC_32. The
// length never changes. Sections above 20000 bytes or below 4 bytes, and the irregular outcomes
// of the walk (the content would not be exactly the section's bytes rearranged), are left as
// they were, byte for byte.
void reorderAudio(std::span<std::uint8_t> section, const AudioWish& wish, const PriorityList& list);

}  // namespace kv
