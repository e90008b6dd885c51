/*
 * Carries out the socket work of the viewers' hand-off: building the socket's address, connecting
 * or binding, checking the peer's user, sending keys with a client descriptor, receiving them
 * without waiting, and the one-byte reply in both directions. Messages are built by buildHandOff
 * and parsed by parseHandOff; descriptor passing and peer credentials come from the unix_socket
 * helpers.
 */
#include "process/viewer_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include "config/unix_socket.h"

namespace kv {
namespace {

// The path may fill the array without a terminating NUL.
std::string_view pathOf(const SocketPath& path) { return {path.data(), strnlen(path.data(), path.size())}; }

}  // namespace

ViewerSocket viewerSocketIn(int folderFd) {
  ViewerSocket place;
  place.folderFd = folderFd;
  // For example, folder descriptor 5 gives "/proc/self/fd/5/viewers".
  std::snprintf(place.address.data(), place.address.size(), "/proc/self/fd/%d/%s", folderFd, kViewerSocketName);
  return place;
}

int connectViewerSocket(int fd, const ViewerSocket& place) { return connectUnix(fd, pathOf(place.address)); }

int bindViewerSocket(int fd, const ViewerSocket& place) { return bindUnix(fd, pathOf(place.address)); }

bool sameUserPeer(int fd) {
  const std::optional<ucred> peer = unixPeer(fd);
  return peer && peer->uid == geteuid();
}

bool sendHandOff(int fd, std::string_view keys, int clientFd) {
  std::array<std::uint8_t, kMaxHandOffMessage> message{};
  const std::size_t length = buildHandOff(keys, message);
  const std::array<int, 1> client{clientFd};
  return sendWithDescriptors(fd, std::span(message).first(length), client, 0) == static_cast<ssize_t>(length);
}

Arrival receiveHandOff(int connection, ReceivedHandOff& received) {
  // One byte larger than the biggest message, so an oversized message arrives too long and
  // parseHandOff rejects it.
  std::array<std::uint8_t, kMaxHandOffMessage + 1> message{};
  const UnixMessage got = receiveWithDescriptors(connection, message, received.fds, MSG_DONTWAIT);
  if (got.length < 0 && (errno == EAGAIN || errno == EINTR)) return Arrival::notYet;
  received.fdCount = got.fdCount;
  // An ended connection, an error or a cut message counts as arrived with no hand-off. Descriptors
  // that came are still reported, for the caller to close.
  if (got.length <= 0 || got.cut) return Arrival::came;
  received.handOff = parseHandOff(std::span(message).first(static_cast<std::size_t>(got.length)));
  return Arrival::came;
}

bool sendReply(int connection, HandOffReply reply) {
  const auto byte = static_cast<std::uint8_t>(reply);
  // MSG_NOSIGNAL keeps a requester that has gone from raising SIGPIPE. MSG_DONTWAIT makes a full
  // socket fail rather than block.
  return send(connection, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
}

std::optional<std::uint8_t> awaitReply(int fd, std::chrono::steady_clock::time_point deadline) {
  std::uint8_t reply = 0;
  while (true) {
    // Rounding up means a remainder under a millisecond still polls once instead of ending early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd request{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes round again to work out the time left.
    if (poll(&request, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t got = recv(fd, &reply, 1, MSG_DONTWAIT);
    if (got == 1) return reply;
    // A closed connection or a real error ends the wait; EAGAIN or EINTR polls again.
    if (got == 0 || (errno != EAGAIN && errno != EINTR)) return std::nullopt;
  }
  // A reply that came with the deadline still counts: the stream serves the client then.
  if (recv(fd, &reply, 1, MSG_DONTWAIT) == 1) return reply;
  return std::nullopt;
}

}  // namespace kv
