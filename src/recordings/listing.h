// The recordings under fileroot as the file port lists them: a walk of the folders (not following
// symbolic links) that keeps the newest, each with its size, modification time and duration (kept
// or scanned). The playlists and the recordings' watch page (http) list from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kv {

// The recordings under `root` (not following symbolic links; of more than 1000 the newest are
// kept), newest first. Held in static memory until the next listing; one listing runs at a
// time, until the caller ends it with closeRecordings (rootFd is -1 when the root cannot be
// opened).
struct RecordingListing {
  int rootFd = -1;
  std::size_t count = 0;
  std::size_t leftOut = 0;      // newer ones took their place, or the names' store was full
  std::size_t unreachable = 0;  // their URL or path below the root is too long to be asked for
};
RecordingListing listRecordings(const char* root);
// One recording of the listing: its path below the root, its title (the file name without
// ".ts"), duration in seconds and size in bytes (-1: unknown) and modification time.
struct RecordingItem {
  std::string_view path;
  std::string_view title;
  std::int64_t seconds = -1;
  std::int64_t size = -1;
  std::int64_t modified = 0;
};
RecordingItem recordingItem(const RecordingListing& listing, std::size_t index);
// Keeps the durations found for the next listing and lets it run.
void closeRecordings(const RecordingListing& listing);

}  // namespace kv
