#include "config/runtime_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "config/log.h"

namespace kv {
namespace {

constexpr const char* kRuntimeFolder = "/run/kalvinter";

int openFolder(const char* path) { return open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

}  // namespace

const char* runtimeFolderPath() {
  static std::array<char, kMaxConfigPathLength> path{};
  std::snprintf(path.data(), path.size(), "%s", rootedPath(kRuntimeFolder));
  return path.data();
}

int openRuntimeFolder() {
  const char* path = runtimeFolderPath();
  int fd = openFolder(path);
  // Missing: made for this user alone. One that another process makes meanwhile is checked
  // like any other.
  if (fd < 0 && errno == ENOENT && (mkdir(path, 0700) == 0 || errno == EEXIST)) fd = openFolder(path);
  if (fd < 0) {
    // O_NOFOLLOW on a link, O_DIRECTORY on anything but a folder.
    const bool notAFolder = errno == ELOOP || errno == ENOTDIR;
    logMessage("runtime folder %s: %s\n", path, notAFolder ? "a link or no folder, not used" : std::strerror(errno));
    return -1;
  }
  struct stat status{};
  if (fstat(fd, &status) != 0 || status.st_uid != geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    logMessage("runtime folder %s: another user's or writable by others, not used\n", path);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace kv
