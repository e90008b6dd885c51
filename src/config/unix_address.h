// The address of a Unix socket at a path: sockaddr_un filled, with the length check its fixed
// sun_path needs. Used by every Unix socket the program binds or connects (the viewers' socket,
// the CA daemon's) and by the stand-in box's.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>
#include <string_view>

namespace kv {

// Fills `address` for `path` and returns the length to bind or connect with; 0, with nothing
// filled, when the path is empty or longer than sun_path holds (never a shortened path, which
// would name another socket). A path that fills sun_path has no terminating NUL, as Linux allows.
inline socklen_t unixAddress(std::string_view path, sockaddr_un& address) {
  address = sockaddr_un{};
  if (path.empty() || path.size() > sizeof address.sun_path) return 0;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
}

}  // namespace kv
