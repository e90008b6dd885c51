// Audio preference: the connection's wish (`lang`, `langpid`, set by the HTTP front end
// from the request URL), the search for the preferred audio entry of a PMT section and the
// reordering that moves it to the first audio position. reorderAudio is called by the live stream sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kv {

inline constexpr std::size_t kMaxLangLength = 100;
inline constexpr std::size_t kReorderBufferSize = 20000;
// findPreferredAudio / choosePreferredAudio: no entry found.
inline constexpr int kNoEntry = -1;

// The connection's wish. The language text keeps at most 100 characters (a longer value is cut)
// and ends at a NUL byte; the PID is taken as given (0 = none).
void setAudioWishLang(std::string_view lang);
void setAudioWishPid(std::int32_t pid);
std::string_view audioWishLang();
std::int32_t audioWishPid();
// Back to no wish: empty text, PID 0 (for tests).
void resetAudioWish();

// Searches the section's elementary stream loop for one wish: by PID when audiopid > 0, else by
// "Tonoption N" (N-th audio entry) or by the beginning of a language's English name. Returns the
// offset of the matching entry's stream_type byte, or kNoEntry. Reads only section's bytes.
int findPreferredAudio(std::span<const std::uint8_t> section, std::int32_t audiopid,
                       std::string_view wanted);

// The wish order: nothing without `audiochannelspriority`; else the connection's wish (PID or
// lang), then each '#'-separated token of the list in turn. Returns an entry offset or kNoEntry.
int choosePreferredAudio(std::span<const std::uint8_t> section, std::int32_t wantedPid);

// Rewrites the section in place with the preferred entry (choosePreferredAudio with the wished
// PID) moved before the first audio entry (stream_type 3 or 4; with `modernstreams` also AAC,
// AC-3, E-AC-3 and DTS) and a recomputed CRC_32. The length never changes. Sections above 20000 bytes or below 4 bytes, and the irregular outcomes
// of the walk (the content would not be exactly the section's bytes rearranged), are left as
// they were, byte for byte.
void reorderAudio(std::span<std::uint8_t> section);

}  // namespace kv
