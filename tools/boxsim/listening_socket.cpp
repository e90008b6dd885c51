/*
 * Opens listening Unix sockets for boxsim's servers. listenUnix first checks that the path fits a
 * Unix socket address, then makes the parent folders and removes any file already at the path. It
 * then binds and listens with a backlog of 16. makeParentFolders creates each folder on the path
 * in turn, and folders that already exist count as success.
 */
#include "listening_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/unix_socket.h"

namespace boxsim {

bool makeParentFolders(const char* path) {
  std::array<char, 4096> folder{};
  std::size_t length = std::strlen(path);
  if (length >= folder.size()) return false;
  std::memcpy(folder.data(), path, length);
  // Starting at 1 skips a leading slash, and only slashes trigger mkdir, so the last component is
  // never made. For example, /a/b/sock makes /a and then /a/b.
  for (std::size_t i = 1; i < length; ++i) {
    if (folder[i] != '/') continue;
    folder[i] = '\0';
    if (mkdir(folder.data(), 0755) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "boxsim: cannot make %s: %s\n", folder.data(), std::strerror(errno));
      return false;
    }
    folder[i] = '/';
  }
  return true;
}

int listenUnix(const char* path, int type) {
  sockaddr_un address{};
  if (kv::unixAddress(path, address) == 0) {
    std::fprintf(stderr, "boxsim: socket path too long: %s\n", path);
    return -1;
  }
  if (!makeParentFolders(path)) return -1;
  // bind fails on an existing file, so a socket left by an earlier run is removed first.
  unlink(path);
  int fd = socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 || kv::bindUnix(fd, path) != 0 || listen(fd, 16) != 0) {
    std::fprintf(stderr, "boxsim: cannot listen on %s: %s\n", path, std::strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

}  // namespace boxsim
