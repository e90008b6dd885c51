// The recordings' durations the folder walk has found, kept for the next request in one small
// file of the runtime folder (only the program's user may write there), keyed by a recording's
// path, size and modification time. Its lock lets one walk of fileroot run at a time. Used by
// the folder walk (recordings/listing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kv {

struct RecordingKey {
  std::string_view path;  // below the root
  std::int64_t size = 0;
  std::int64_t modifiedSeconds = 0;
  std::int64_t modifiedNanoseconds = 0;
};

struct CachedDuration {
  RecordingKey key;
  std::int64_t seconds = -1;  // -1: the recording has no duration
};

// The file's path: "durations" in the runtime folder.
const char* durationCachePath();

// The entries of a cache file's text for `root`, sorted by path, into `out`; their paths point
// into `text`. A text written for another root gives none; a malformed line is left out.
std::size_t parseDurationCache(std::span<const char> text, std::string_view root, std::span<CachedDuration> out);
// The cache file's text: its first line names the root, then one line per recording.
std::size_t formatDurationCacheHeader(std::string_view root, std::span<char> out);
std::size_t formatCachedDuration(const CachedDuration& entry, std::span<char> out);

// Waits until no other walk runs, then reads the durations kept for `root` and starts the file
// afresh. False, with a line, when there is no cache to be had: the walk then goes on alone.
bool openDurationCache(std::string_view root);
std::optional<std::int64_t> cachedDuration(const RecordingKey& key);
// Kept for the next request (with a duration or its lack).
void keepDuration(const RecordingKey& key, std::int64_t seconds);
// Writes what was kept and lets the next walk run.
void closeDurationCache();

}  // namespace kv
