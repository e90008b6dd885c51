#include "recordings/recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "config/log.h"
#include "config/text_view.h"

namespace kv {
namespace {

// A folder moved out from under the open lies at most this many folders below the top.
constexpr int kFolderLevelsMax = PATH_MAX / 2;

// Scratch for the resolution inside fileroot.
std::array<char, PATH_MAX> resolvedRoot{};
std::array<char, PATH_MAX> joined{};
std::array<char, PATH_MAX> resolved{};

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A FIFO would block the open for ever, a directory fails every read, and a device may act
// on the open alone: only a regular file is opened at all.
bool isRegularFile(const char* name, struct stat& status) {
  if (stat(name, &status) != 0) {
    logMessage("cannot open %s: %s\n", name, std::strerror(errno));
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    logMessage("%s is not a regular file, not streamed\n", name);
    return false;
  }
  return true;
}

// `folder` is resolved: no trailing slash unless it is "/" itself.
bool insideFolder(std::string_view name, std::string_view folder) {
  if (folder == "/") return true;
  return name.size() > folder.size() && name.starts_with(folder) && name[folder.size()] == '/';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `name` with its %XX sequences decoded into `out` (NUL-terminated); false when it holds none,
// a broken one, or one that decodes to a control byte.
bool percentDecoded(const char* name, std::span<char> out) {
  std::size_t length = 0;
  bool decodedAny = false;
  for (const char* at = name; *at != '\0'; ++at) {
    char c = *at;
    if (c == '%') {
      const int high = hexValue(at[1]);
      const int low = high < 0 ? -1 : hexValue(at[2]);
      if (low < 0) return false;
      c = static_cast<char>(high * 16 + low);
      if (isControlByte(c)) return false;
      at += 2;
      decodedAny = true;
    }
    if (length + 1 >= out.size()) return false;
    out[length++] = c;
  }
  out[length] = '\0';
  return decodedAny;
}

bool joinWithRoot(const char* name) {
  const int length = name[0] == '/' ? std::snprintf(joined.data(), joined.size(), "%s", name)
                                    : std::snprintf(joined.data(), joined.size(), "%s/%s", resolvedRoot.data(), name);
  return length >= 0 && static_cast<std::size_t>(length) < joined.size();
}

// Whether the folder `folderFd` is the folder `root` or lies below it now: its ".." followed
// up until the root is met or the top (whose ".." is itself) is reached.
bool folderInside(int folderFd, const struct stat& root) {
  struct stat at{};
  if (fstat(folderFd, &at) != 0) return false;
  int current = -1;  // owned from the first ".." on
  bool inside = false;
  for (int level = 0; level < kFolderLevelsMax; ++level) {
    if (sameFile(at, root)) {
      inside = true;
      break;
    }
    const int parent = openat(current < 0 ? folderFd : current, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (current >= 0) close(current);
    current = parent;
    struct stat up{};
    if (current < 0 || fstat(current, &up) != 0 || sameFile(up, at)) break;
    at = up;
  }
  if (current >= 0) close(current);
  return inside;
}

// The regular file `entry` of the folder, its kind checked before the open; a symbolic link
// there is followed or refused. `name` is the whole path, for the log.
int openRegularFileIn(int folderFd, const char* entry, const char* name, bool followLinks) {
  struct stat named{};
  if (fstatat(folderFd, entry, &named, followLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    logMessage("cannot open %s: %s\n", name, std::strerror(errno));
    return -1;
  }
  if (!S_ISREG(named.st_mode)) {
    logMessage("%s is not a regular file, not streamed\n", name);
    return -1;
  }
  const int fd = openat(folderFd, entry, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    logMessage("cannot open %s: %s\n", name, std::strerror(errno));
    return -1;
  }
  struct stat opened{};
  if (fstat(fd, &opened) != 0 || !sameFile(named, opened)) {
    logMessage("%s changed while it was opened, not streamed\n", name);
    close(fd);
    return -1;
  }
  return fd;
}

// The part of a confined path below its root: "a/b.ts" of "/root/a/b.ts".
std::string_view insideRoot(const RecordingPath& path) {
  return after({path.text.data(), path.length}, path.rootLength + 1);
}

// Opens the confined path from the root's folder down, one name at a time. The resolution
// gave a path without "." or ".." and without symbolic links: a symbolic link met now was put
// there since, and is refused (O_NOFOLLOW), so the walk only ever goes down into folders.
int openInsideRoot(const RecordingPath& path) {
  const char* name = path.text.data();
  std::array<char, kFilePathMax + 1> rootName{};
  std::memcpy(rootName.data(), name, path.rootLength);
  const int rootFd = open(rootName.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat root{};
  if (rootFd < 0 || fstat(rootFd, &root) != 0) {
    logMessage("cannot open %s: %s\n", rootName.data(), std::strerror(errno));
    if (rootFd >= 0) close(rootFd);
    return -1;
  }
  std::string_view rest = insideRoot(path);
  std::array<char, kFilePathMax + 1> component{};
  int folderFd = rootFd;
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::size_t length = slash == std::string_view::npos ? rest.size() : slash;
    std::memcpy(component.data(), rest.data(), length);
    component[length] = '\0';
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    const int inner = openat(folderFd, component.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    close(folderFd);
    if (inner < 0) {
      logMessage("cannot open %s: %s\n", name, std::strerror(error));
      return -1;
    }
    folderFd = inner;
  }
  int fd = openRegularFileIn(folderFd, component.data(), name, false);
  if (fd >= 0 && !folderInside(folderFd, root)) {
    logMessage("%s was moved out of fileroot while it was opened, not streamed\n", name);
    close(fd);
    fd = -1;
  }
  close(folderFd);
  return fd;
}

}  // namespace

// A NUL, a line end or any other control byte ends the name. Were it taken further, a NUL
// would cut the name short of its ".ts" once the path is handed to open as a C string.
bool isControlByte(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

PathOutcome takeFilePath(std::string_view text, RecordingPath& path) {
  std::size_t nameEnd = 0;
  while (nameEnd < text.size() && !isControlByte(text[nameEnd])) ++nameEnd;
  const std::size_t suffix = before(text, nameEnd).find(kRecordingSuffix);
  path = {};
  if (suffix == std::string_view::npos) return PathOutcome::noSuffix;
  path.length = suffix + kRecordingSuffix.size();
  if (path.length > kFilePathMax) return PathOutcome::tooLong;
  std::memcpy(path.text.data(), text.data(), path.length);
  return PathOutcome::taken;
}

bool confineToFileRoot(const char* root, RecordingPath& path) {
  if (root[0] == '\0') return true;
  if (realpath(root, resolvedRoot.data()) == nullptr) {
    logMessage("request refused: fileroot %s: %s\n", root, std::strerror(errno));
    return false;
  }
  const char* name = path.text.data();
  if (!joinWithRoot(name)) {
    logMessage("request refused: %s is too long inside fileroot\n", name);
    return false;
  }
  if (realpath(joined.data(), resolved.data()) == nullptr) {
    const int error = errno;
    // The playlist's URLs are percent-encoded: a name that is not there as written is looked
    // for decoded.
    std::array<char, kFilePathMax + 1> decoded{};
    const bool found = error == ENOENT && percentDecoded(name, decoded) && joinWithRoot(decoded.data()) &&
                       realpath(joined.data(), resolved.data()) != nullptr;
    if (!found) {
      logMessage("request refused: %s: %s\n", name, std::strerror(error));
      return false;
    }
  }
  if (!insideFolder(resolved.data(), resolvedRoot.data())) {
    logMessage("request refused: %s lies outside fileroot %s\n", name, resolvedRoot.data());
    return false;
  }
  struct stat status{};
  if (!isRegularFile(resolved.data(), status)) return false;
  if (faccessat(AT_FDCWD, resolved.data(), R_OK, AT_EACCESS) != 0) {
    logMessage("request refused: %s: %s\n", name, std::strerror(errno));
    return false;
  }
  const std::size_t resolvedLength = std::strlen(resolved.data());
  if (resolvedLength > kFilePathMax) {
    logMessage("path of %zu characters refused, at most %d\n", resolvedLength, kFilePathMax);
    return false;
  }
  std::memcpy(path.text.data(), resolved.data(), resolvedLength + 1);
  path.length = resolvedLength;
  // Nothing lies outside "/": such a root is opened by name, as no root is.
  path.rootLength = std::string_view{resolvedRoot.data()} == "/" ? 0 : std::strlen(resolvedRoot.data());
  return true;
}

int openRecording(const RecordingPath& path) {
  // Without fileroot any path the process can open is served, by its name.
  if (path.rootLength == 0) return openRegularFileIn(AT_FDCWD, path.text.data(), path.text.data(), true);
  return openInsideRoot(path);
}

}  // namespace kv
