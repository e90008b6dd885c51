/*
 * Keeps recording durations between folder walks in one locked file of the runtime folder.
 * openDurationCache opens the file, waits for an exclusive flock, parses the old text into the
 * path-sorted `entries`, then truncates the file and starts a fresh header in `pending`. During
 * the walk, cachedDuration searches those old entries, and keepDuration appends new lines to
 * `pending`, which is written out whenever it runs short of room. closeDurationCache writes the
 * rest and closes the descriptor, which releases the lock. After a write error the file is closed
 * and further keeps are dropped, but lookups still use the old entries.
 */
#include "recordings/duration_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "config/log.h"
#include "config/runtime_folder.h"
#include "recordings/recording.h"
#include "state/state.h"

namespace kv {
namespace {

constexpr const char* kCacheName = "durations";
constexpr std::string_view kHeaderStart = "durations under ";
// As many entries as the playlist lists, each with its longest path and four numbers.
constexpr std::size_t kCacheEntriesMax = 1000;
// Each of the four numbers takes at most 20 characters (a negative 64-bit value) plus its blank.
constexpr std::size_t kCacheLineMax = kFilePathMax + 4 * 21;
constexpr std::size_t kCacheFileMax = 2 * kFilePathMax + kCacheEntriesMax * kCacheLineMax;

// Holds the old file's text; the paths in `entries` point into it, so it must not change while
// they are in use.
std::array<char, kCacheFileMax> kept{};
std::array<CachedDuration, kCacheEntriesMax> entries{};
std::size_t entryCount = 0;
// What the walk keeps, written out in blocks.
std::array<char, 64 * 1024> pending{};
std::size_t pendingLength = 0;
// -1 means no file is open: keepDuration does nothing and closeDurationCache returns at once.
int cacheFd = -1;

bool isSpace(char c) { return c == ' '; }

// One decimal number up to the next blank; false when there is none.
bool takeNumber(std::string_view& line, std::int64_t& value) {
  const char* end = line.data() + line.size();
  const std::from_chars_result result = std::from_chars(line.data(), end, value);
  // A number must be followed by a blank. For "120 5 0 60 a.ts", four takes leave the line as
  // "a.ts"; a number that ends the line fails.
  if (result.ec != std::errc{} || result.ptr == end || !isSpace(*result.ptr)) return false;
  line.remove_prefix(static_cast<std::size_t>(result.ptr - line.data()) + 1);
  return true;
}

std::optional<CachedDuration> parseLine(std::string_view line) {
  CachedDuration entry;
  RecordingKey& key = entry.key;
  if (!takeNumber(line, key.size) || !takeNumber(line, key.modifiedSeconds) || !takeNumber(line, key.modifiedNanoseconds) ||
      !takeNumber(line, entry.seconds)) {
    return std::nullopt;
  }
  // The path must be non-empty and fit kFilePathMax; seconds may be -1 (no duration) but not
  // lower.
  if (line.empty() || line.size() > static_cast<std::size_t>(kFilePathMax) || key.size < 0 || entry.seconds < -1) {
    return std::nullopt;
  }
  key.path = line;
  return entry;
}

bool pathBefore(const CachedDuration& a, const CachedDuration& b) { return a.key.path < b.key.path; }

bool writeWhole(int fd, std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    // Zero bytes written also counts as failure, so the loop cannot spin forever.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

void flushPending() {
  if (pendingLength > 0 && !writeWhole(cacheFd, {pending.data(), pendingLength})) {
    logMessage("playlist: durations not kept: %s\n", std::strerror(errno));
    close(cacheFd);
    cacheFd = -1;
  }
  // Reset even after a failure, so the buffer is emptied either way.
  pendingLength = 0;
}

// Waits for the lock; a signal that ends the process ends the wait too.
bool lockCache(int fd) {
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR || quitRequested()) return false;
  }
  return true;
}

std::size_t readKept(int fd) {
  std::size_t length = 0;
  while (length < kept.size()) {
    const ssize_t got = read(fd, kept.data() + length, kept.size() - length);
    if (got < 0 && errno == EINTR) continue;
    // A file longer than `kept` is cut off; its cut last line has no newline, so the parser leaves
    // it out.
    if (got <= 0) break;
    length += static_cast<std::size_t>(got);
  }
  return length;
}

}  // namespace

const char* durationCachePath() {
  // A static buffer: every call rewrites it and returns the same pointer.
  static std::array<char, kMaxConfigPathLength + 16> path{};
  std::snprintf(path.data(), path.size(), "%s/%s", runtimeFolderPath(), kCacheName);
  return path.data();
}

std::size_t parseDurationCache(std::span<const char> text, std::string_view root, std::span<CachedDuration> out) {
  std::string_view rest{text.data(), text.size()};
  const std::size_t headerEnd = rest.find('\n');
  if (headerEnd == std::string_view::npos) return 0;
  const std::string_view header = rest.substr(0, headerEnd);
  // The root must match exactly, e.g. "durations under /srv/rec" for the root "/srv/rec".
  if (!header.starts_with(kHeaderStart) || header.substr(kHeaderStart.size()) != root) return 0;
  rest.remove_prefix(headerEnd + 1);
  std::size_t count = 0;
  // A line cut off at the end (a walk that did not finish) is left out with the rest.
  for (std::size_t end = rest.find('\n'); end != std::string_view::npos && count < out.size(); end = rest.find('\n')) {
    if (const std::optional<CachedDuration> entry = parseLine(rest.substr(0, end))) out[count++] = *entry;
    rest.remove_prefix(end + 1);
  }
  // Sorted so cachedDuration can search by path; one path may appear several times with different
  // sizes or times.
  std::sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(count), pathBefore);
  return count;
}

std::size_t formatDurationCacheHeader(std::string_view root, std::span<char> out) {
  const int length = std::snprintf(out.data(), out.size(), "%.*s%.*s\n", static_cast<int>(kHeaderStart.size()),
                                   kHeaderStart.data(), static_cast<int>(root.size()), root.data());
  // snprintf's count excludes the terminator, so a count below out.size() means the text fit;
  // otherwise 0 is returned.
  return length > 0 && static_cast<std::size_t>(length) < out.size() ? static_cast<std::size_t>(length) : 0;
}

std::size_t formatCachedDuration(const CachedDuration& entry, std::span<char> out) {
  const RecordingKey& key = entry.key;
  const int length = std::snprintf(out.data(), out.size(), "%lld %lld %lld %lld %.*s\n", static_cast<long long>(key.size),
                                   static_cast<long long>(key.modifiedSeconds), static_cast<long long>(key.modifiedNanoseconds),
                                   static_cast<long long>(entry.seconds), static_cast<int>(key.path.size()), key.path.data());
  return length > 0 && static_cast<std::size_t>(length) < out.size() ? static_cast<std::size_t>(length) : 0;
}

bool openDurationCache(std::string_view root) {
  entryCount = 0;
  pendingLength = 0;
  const int folder = openRuntimeFolder();
  if (folder < 0) return false;
  // O_NOFOLLOW refuses a symlink, and O_NONBLOCK keeps the open from waiting on a FIFO.
  cacheFd = openat(folder, kCacheName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  close(folder);
  struct stat status{};
  if (cacheFd < 0 || fstat(cacheFd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid() ||
      status.st_nlink != 1 || !lockCache(cacheFd)) {
    logMessage("playlist: no durations kept in %s: %s\n", durationCachePath(),
               cacheFd < 0 ? std::strerror(errno) : "not this user's own file");
    if (cacheFd >= 0) close(cacheFd);
    cacheFd = -1;
    return false;
  }
  entryCount = parseDurationCache({kept.data(), readKept(cacheFd)}, root, entries);
  // The old entries were parsed before the truncation, and `kept` still holds their text.
  if (ftruncate(cacheFd, 0) != 0 || lseek(cacheFd, 0, SEEK_SET) != 0) {
    logMessage("playlist: durations not kept: %s\n", std::strerror(errno));
    close(cacheFd);
    cacheFd = -1;
    // Returns true because the parsed entries can still answer lookups; only writing stops.
    return true;
  }
  pendingLength = formatDurationCacheHeader(root, pending);
  return true;
}

std::optional<std::int64_t> cachedDuration(const RecordingKey& key) {
  const auto first = entries.begin();
  const auto last = first + static_cast<std::ptrdiff_t>(entryCount);
  const CachedDuration wanted{key, -1};
  // lower_bound finds the first entry with the path, and the loop checks each entry with that path
  // for a matching size and time.
  for (auto at = std::lower_bound(first, last, wanted, pathBefore); at != last && at->key.path == key.path; ++at) {
    if (at->key.size == key.size && at->key.modifiedSeconds == key.modifiedSeconds &&
        at->key.modifiedNanoseconds == key.modifiedNanoseconds) {
      return at->seconds;
    }
  }
  return std::nullopt;
}

void keepDuration(const RecordingKey& key, std::int64_t seconds) {
  if (cacheFd < 0) return;
  // Flushing while less than a full line of room remains means the next line always fits.
  if (pending.size() - pendingLength < kCacheLineMax) flushPending();
  // The flush may have closed the file after a write error.
  if (cacheFd < 0) return;
  // A line that does not fit formats as 0 bytes and is dropped.
  pendingLength += formatCachedDuration({key, seconds}, std::span(pending).subspan(pendingLength));
}

void closeDurationCache() {
  if (cacheFd < 0) return;
  flushPending();
  // The lock goes with the descriptor.
  if (cacheFd >= 0) close(cacheFd);
  cacheFd = -1;
  // Lookups made after closing find nothing.
  entryCount = 0;
}

}  // namespace kv
