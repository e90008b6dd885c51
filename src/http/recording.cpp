#include "http/recording.h"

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

namespace kv {
namespace {

constexpr std::string_view kRecordingSuffix = ".ts";

std::array<char, kFilePathMax + 1> path{};
// Scratch for the resolution inside fileroot.
std::array<char, PATH_MAX> resolvedRoot{};
std::array<char, PATH_MAX> joined{};
std::array<char, PATH_MAX> resolved{};

// A NUL, a line end or any other control byte ends the name. Were it taken further, a NUL
// would cut the name short of its ".ts" once the path is handed to open as a C string.
bool isControlByte(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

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

}  // namespace

bool takeFilePath(std::string_view text) {
  std::size_t nameEnd = 0;
  while (nameEnd < text.size() && !isControlByte(text[nameEnd])) ++nameEnd;
  std::size_t suffix = text.substr(0, nameEnd).find(kRecordingSuffix);
  if (suffix == std::string_view::npos) {
    logMessage("request refused: no .ts in the path\n");
    return false;
  }
  std::size_t length = suffix + kRecordingSuffix.size();
  if (length > kFilePathMax) {
    logMessage("path of %zu characters refused, at most %d\n", length, kFilePathMax);
    return false;
  }
  std::memcpy(path.data(), text.data(), length);
  path[length] = '\0';
  return true;
}

const char* filePath() { return path.data(); }

bool confineToFileRoot(const char* root) {
  if (root[0] == '\0') return true;
  if (realpath(root, resolvedRoot.data()) == nullptr) {
    logMessage("request refused: fileroot %s: %s\n", root, std::strerror(errno));
    return false;
  }
  const char* name = path.data();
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
  std::size_t resolvedLength = std::strlen(resolved.data());
  if (resolvedLength > kFilePathMax) {
    logMessage("path of %zu characters refused, at most %d\n", resolvedLength, kFilePathMax);
    return false;
  }
  std::memcpy(path.data(), resolved.data(), resolvedLength + 1);
  return true;
}

int openRecording(const char* name) {
  struct stat named{};
  if (!isRegularFile(name, named)) return -1;
  int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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

}  // namespace kv
