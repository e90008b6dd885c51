// Unix sockets at a path and what passes over them: bind and connect through the checked address
// (unix_address.h), the peer's credentials, one message sent or received with descriptors
// (SCM_RIGHTS). The viewers' socket and the stand-in box (its programs and its preloaded library) use
// it; header-only for the library's sake. Each returns as the system call does; the caller logs.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include "config/unix_address.h"

namespace kv {

using SocketAddressCall = int (*)(int, const sockaddr*, socklen_t);

// `call` (bind or connect) for `fd` and the socket at `path`: 0, or -1 with errno; a path no
// address holds is ENAMETOOLONG (ENOENT when empty) and reaches no call.
inline int atUnixPath(int fd, std::string_view path, SocketAddressCall call) {
  sockaddr_un address{};
  const socklen_t length = unixAddress(path, address);
  if (length == 0) {
    errno = path.empty() ? ENOENT : ENAMETOOLONG;
    return -1;
  }
  return call(fd, reinterpret_cast<const sockaddr*>(&address), length);
}

inline int bindUnix(int fd, std::string_view path) { return atUnixPath(fd, path, ::bind); }
inline int connectUnix(int fd, std::string_view path) { return atUnixPath(fd, path, ::connect); }

// Who is at the other end of a connected Unix socket, as the kernel saw it at connect or listen.
inline std::optional<ucred> unixPeer(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return std::nullopt;
  return peer;
}

// Descriptors one message may carry.
inline constexpr std::size_t kMaxSentDescriptors = 4;

// `message` and, unless `fds` is empty, `fds` with it, in one sendmsg (never SIGPIPE): what
// sendmsg returns; -1 with EINVAL for more than kMaxSentDescriptors.
inline ssize_t sendWithDescriptors(int fd, std::span<const std::uint8_t> message, std::span<const int> fds,
                                   int flags) {
  if (fds.size() > kMaxSentDescriptors) {
    errno = EINVAL;
    return -1;
  }
  iovec part{const_cast<std::uint8_t*>(message.data()), message.size()};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * kMaxSentDescriptors)> control{};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  if (!fds.empty()) {
    header.msg_control = control.data();
    header.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(rights), fds.data(), sizeof(int) * fds.size());
  }
  return sendmsg(fd, &header, flags | MSG_NOSIGNAL);
}

struct UnixMessage {
  ssize_t length = -1;    // as recvmsg returns it
  bool cut = false;       // the message or its descriptors did not fit (MSG_TRUNC, MSG_CTRUNC)
  std::size_t fdCount = 0;  // descriptors now held in the first entries of the caller's array
};

// Descriptors a receive takes in whatever `fds` keeps: those beyond `fds` are closed here, those
// beyond this room the kernel drops itself (an emulator such as qemu-user leaves them open instead,
// so a sender's extra descriptors must fit in the room to be closed there too).
inline constexpr std::size_t kReceivedDescriptorRoom = 4 * kMaxSentDescriptors;

// One recvmsg into `message`: the descriptors that came with it (close-on-exec) go into `fds`,
// those beyond its size are closed at once. Every descriptor kept is the caller's to close,
// whatever else the message is.
template <std::size_t N>
UnixMessage receiveWithDescriptors(int fd, std::span<std::uint8_t> message, std::array<int, N>& fds, int flags) {
  static_assert(N <= kReceivedDescriptorRoom);
  iovec part{message.data(), message.size()};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * kReceivedDescriptorRoom)> control{};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = control.data();
  header.msg_controllen = control.size();
  UnixMessage received;
  received.length = recvmsg(fd, &header, flags | MSG_CMSG_CLOEXEC);
  if (received.length < 0) return received;
  received.cut = (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  for (cmsghdr* rights = CMSG_FIRSTHDR(&header); rights != nullptr; rights = CMSG_NXTHDR(&header, rights)) {
    if (rights->cmsg_level != SOL_SOCKET || rights->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (rights->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int passed = -1;
      std::memcpy(&passed, CMSG_DATA(rights) + i * sizeof(int), sizeof passed);
      if (received.fdCount < N) {
        fds[received.fdCount++] = passed;
      } else {
        close(passed);
      }
    }
  }
  return received;
}

}  // namespace kv
