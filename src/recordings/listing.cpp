#include "recordings/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "config/log.h"
#include "config/percent_encoding.h"
#include "config/text_view.h"
#include "recordings/duration_cache.h"
#include "recordings/duration_scan.h"
#include "recordings/recording.h"

namespace kv {
namespace {

constexpr int kFolderDepthMax = 8;
constexpr std::size_t kRecordingsMax = 1000;

std::array<char, 512 * 1024> names{};

struct Recording {
  std::int64_t seconds;
  std::int64_t nanoseconds;
  std::uint32_t nameAt;
  std::uint32_t nameLength;
};
std::array<Recording, kRecordingsMax> recordings{};

bool endsInRecordingName(std::string_view path) {
  // The URL's path ends at its first ".ts": only a name whose first ".ts" is its end can be asked for.
  const std::size_t first = path.find(kRecordingSuffix);
  return first != std::string_view::npos && first + kRecordingSuffix.size() == path.size();
}

bool hasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), isControlByte);
}

struct Walk {
  std::size_t count = 0;
  std::size_t namesUsed = 0;
  std::size_t leftOut = 0;
  std::size_t unreachable = 0;  // names whose URL or full path a request could not give
  std::size_t pathMax = kFilePathMax;  // for a name below the root, so that root + "/" + name fits
  std::size_t oldest = 0;  // once the table is full, the entry a newer recording replaces
  std::array<char, kFilePathMax + 1> path{};
};

bool isNewer(const Recording& a, const Recording& b) {
  return a.seconds != b.seconds ? a.seconds > b.seconds : a.nanoseconds > b.nanoseconds;
}

void findOldest(Walk& walk) {
  walk.oldest = 0;
  for (std::size_t i = 1; i < walk.count; ++i) {
    if (isNewer(recordings[walk.oldest], recordings[i])) walk.oldest = i;
  }
}

// Replaced entries leave their names behind: the names still in use move down, in order, to
// close the gaps.
void compactNames(Walk& walk) {
  std::sort(recordings.begin(), recordings.begin() + static_cast<std::ptrdiff_t>(walk.count),
            [](const Recording& a, const Recording& b) { return a.nameAt < b.nameAt; });
  walk.namesUsed = 0;
  for (std::size_t i = 0; i < walk.count; ++i) {
    Recording& recording = recordings[i];
    std::memmove(names.data() + walk.namesUsed, names.data() + recording.nameAt, recording.nameLength);
    recording.nameAt = static_cast<std::uint32_t>(walk.namesUsed);
    walk.namesUsed += recording.nameLength;
  }
  findOldest(walk);
}

// The table keeps the newest recordings: once it is full, a newer one takes the oldest's place.
void noteRecording(Walk& walk, std::size_t pathLength, const struct stat& status) {
  std::array<char, kFilePathMax + 1> encoded{};
  if (pathLength > walk.pathMax || !percentEncode({walk.path.data(), pathLength}, true, encoded)) {
    ++walk.unreachable;
    return;
  }
  const Recording candidate{static_cast<std::int64_t>(status.st_mtim.tv_sec), static_cast<std::int64_t>(status.st_mtim.tv_nsec),
                            0, static_cast<std::uint32_t>(pathLength)};
  const bool full = walk.count == recordings.size();
  if (full && !isNewer(candidate, recordings[walk.oldest])) {
    ++walk.leftOut;
    return;
  }
  if (pathLength > names.size() - walk.namesUsed) compactNames(walk);
  if (pathLength > names.size() - walk.namesUsed) {
    ++walk.leftOut;
    return;
  }
  std::memcpy(names.data() + walk.namesUsed, walk.path.data(), pathLength);
  const std::size_t slot = full ? walk.oldest : walk.count++;
  if (full) ++walk.leftOut;
  recordings[slot] = candidate;
  recordings[slot].nameAt = static_cast<std::uint32_t>(walk.namesUsed);
  walk.namesUsed += pathLength;
  if (walk.count == recordings.size()) findOldest(walk);
}

// The folder at walk.path[0..pathLength) (relative to rootFd; empty for the root itself).
void walkFolder(Walk& walk, int folderFd, std::size_t pathLength, int depth) {
  DIR* folder = fdopendir(folderFd);
  if (folder == nullptr) {
    close(folderFd);
    return;
  }
  while (const dirent* entry = readdir(folder)) {
    const std::string_view name{entry->d_name};
    if (name.empty() || name.front() == '.' || hasControlByte(name)) continue;
    const std::size_t length = pathLength + (pathLength > 0 ? 1 : 0) + name.size();
    if (length > kFilePathMax) continue;
    struct stat status {};
    if (fstatat(dirfd(folder), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    char* at = walk.path.data() + pathLength;
    if (pathLength > 0) *at++ = '/';
    std::memcpy(at, name.data(), name.size());
    if (S_ISDIR(status.st_mode) && depth < kFolderDepthMax) {
      const int inner = openat(dirfd(folder), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (inner >= 0) walkFolder(walk, inner, length, depth + 1);
    } else if (S_ISREG(status.st_mode) && endsInRecordingName({walk.path.data(), length})) {
      noteRecording(walk, length, status);
    }
  }
  closedir(folder);
}

}  // namespace

RecordingListing listRecordings(const char* root) {
  RecordingListing listing;
  listing.rootFd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing.rootFd < 0) {
    logMessage("playlist: fileroot %s: %s\n", root, std::strerror(errno));
    return listing;
  }
  // One walk at a time: the durations one finds are the next one's to take.
  openDurationCache(root);
  Walk walk;
  // A request's path is refused when the root's real path, a slash and the name do not fit.
  std::array<char, PATH_MAX> resolvedRoot{};
  if (realpath(root, resolvedRoot.data()) != nullptr) {
    walk.pathMax = kFilePathMax - std::min<std::size_t>(kFilePathMax, std::strlen(resolvedRoot.data()) + 1);
  }
  walkFolder(walk, dup(listing.rootFd), 0, 0);
  std::sort(recordings.begin(), recordings.begin() + static_cast<std::ptrdiff_t>(walk.count), isNewer);
  listing.count = walk.count;
  listing.leftOut = walk.leftOut;
  listing.unreachable = walk.unreachable;
  return listing;
}

void closeRecordings(const RecordingListing& listing) {
  closeDurationCache();
  if (listing.rootFd >= 0) close(listing.rootFd);
}

RecordingItem recordingItem(const RecordingListing& listing, std::size_t index) {
  const Recording& recording = recordings[index];
  RecordingItem item;
  item.path = {names.data() + recording.nameAt, recording.nameLength};
  item.modified = recording.seconds;
  std::array<char, kFilePathMax + 1> name{};
  std::memcpy(name.data(), item.path.data(), item.path.size());
  const int fd = openat(listing.rootFd, name.data(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
      item.size = static_cast<std::int64_t>(status.st_size);
      const RecordingKey key{item.path, item.size, static_cast<std::int64_t>(status.st_mtim.tv_sec),
                             static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
      const std::optional<std::int64_t> cached = cachedDuration(key);
      item.seconds = cached ? *cached : recordingDuration(fd, status.st_size);
      keepDuration(key, item.seconds);
    }
    close(fd);
  }
  const std::size_t slash = item.path.rfind('/');
  item.title = after(item.path, slash == std::string_view::npos ? 0 : slash + 1);
  item.title.remove_suffix(3);
  return item;
}

}  // namespace kv
