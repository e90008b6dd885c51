#include "http/recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "config/log.h"

namespace kv {
namespace {

constexpr std::string_view kRecordingSuffix = ".ts";

std::array<char, kFilePathMax + 1> path{};

// A NUL, a line end or any other control byte ends the name. Were it taken further, a NUL
// would cut the name short of its ".ts" once the path is handed to open as a C string.
bool isControlByte(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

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

int openRecording(const char* name) {
  struct stat named{};
  if (stat(name, &named) != 0) {
    logMessage("cannot open %s: %s\n", name, std::strerror(errno));
    return -1;
  }
  // A FIFO would block the open for ever, a directory fails every read, and a device may
  // act on the open alone: only a regular file is opened at all.
  if (!S_ISREG(named.st_mode)) {
    logMessage("%s is not a regular file, not streamed\n", name);
    return -1;
  }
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
