// The viewers' socket and what passes over it: its place in the runtime folder, the hand-off (the
// request's keys with its client socket) and the running stream's one-byte reply. The requesting
// side (viewer_request) and the streaming side (viewer_stream) both use it; the message is viewer_handoff's.
#pragma once

#include <sys/un.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "process/viewer_handoff.h"

namespace kv {

inline constexpr const char* kViewerSocketName = "viewers";

using SocketPath = std::array<char, sizeof(sockaddr_un::sun_path)>;

// The viewers' socket: "viewers" in the runtime folder `folderFd`, addressed through the
// folder's descriptor ("/proc/self/fd/N/viewers") so that its path is never looked up again,
// and only this user can put or swap a name there.
struct ViewerSocket {
  int folderFd = -1;
  SocketPath address{};
};

// The socket in the runtime folder `folderFd` (open, kept open while the socket is used).
ViewerSocket viewerSocketIn(int folderFd);
// connect() or bind() `fd` to it: 0, or -1 with errno.
int connectViewerSocket(int fd, const ViewerSocket& place);
int bindViewerSocket(int fd, const ViewerSocket& place);
// Whether the other end of a connection to it runs as this user.
bool sameUserPeer(int fd);

// The keys with the client socket `clientFd`, as one message.
bool sendHandOff(int fd, std::string_view keys, int clientFd);

// Descriptors kept from one hand-off (those beyond are closed as they come); the stream
// takes on only a hand-off that brought exactly one.
inline constexpr std::size_t kMaxHandOffFds = 4;

struct ReceivedHandOff {
  std::optional<HandOff> handOff;
  std::array<int, kMaxHandOffFds> fds{};
  std::size_t fdCount = 0;
};

enum class Arrival : std::uint8_t { notYet, came };

// Never waits: the message and the descriptors that came with it (all closed by the caller),
// or notYet while nothing has arrived; a connection that has ended came with nothing.
Arrival receiveHandOff(int connection, ReceivedHandOff& received);

bool sendReply(int connection, HandOffReply reply);
// The reply byte, or none once `deadline` has passed or the stream closed the connection.
std::optional<std::uint8_t> awaitReply(int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace kv
