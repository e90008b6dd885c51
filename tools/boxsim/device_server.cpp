/*
 * Runs the seqpacket listener the interposer connects to, with one slot per accepted connection in
 * a fixed table of 64, each watched by the event loop under its index. serveDeviceConnection reads
 * one request and up to three passed descriptors, decodes it, sends it through dispatch to the
 * open, ioctl or close handlers, closes any descriptors they did not take and sends the 8-byte
 * reply. A connection whose read ends or fails, or whose reply cannot be sent whole, is dropped:
 * it is unwatched, closed and handed to releaseConnection with its index and peer process id.
 * startDeviceServer needs the event loop to exist already.
 */
#include "device_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "config/unix_socket.h"
#include "demux.h"
#include "device_protocol.h"
#include "event_loop.h"
#include "request_log.h"
#include "listening_socket.h"

namespace boxsim {

namespace {

constexpr std::size_t kMaxConnections = 64;

struct Connection {
  int fd = -1;
  std::uint32_t processId = 0;
};

int listenFd = -1;
std::array<char, 108> listenPath{};
std::array<Connection, kMaxConnections> connections;

// Each closed descriptor is set to -1, so a second call on the same array does nothing.
void closePassed(std::span<int> fds) {
  for (int& fd : fds)
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
}

// The descriptor leaves the epoll set before it is closed, then the slot is reset so
// acceptDeviceConnection can reuse it.
void dropConnection(std::uint32_t index) {
  Connection& connection = connections[index];
  unwatchFd(connection.fd);
  close(connection.fd);
  releaseConnection(static_cast<int>(index), connection.processId);
  connection = Connection{};
}

DeviceReply dispatch(int connection, const DeviceRequest& request, std::span<int> passed, int passedCount) {
  switch (request.op) {
    case DeviceOp::open:
      // The three descriptors arrive in the order openDevice sends them: boxsim's socket end, a
      // duplicate of the program's end and the memory file of the overflow page.
      if (passedCount == 3) {
        DeviceReply reply = request.device == DeviceKind::demux
                                ? openDemuxFilter(connection, request, passed[0], passed[1], passed[2])
                                : openDvrReader(connection, request, passed[0], passed[1], passed[2]);
        // After the open handler returns, the descriptors belong to it whatever its reply, so they
        // are cleared here and closePassed leaves them alone.
        passed[0] = passed[1] = passed[2] = -1;
        return reply;
      }
      // An open that brings fewer than three descriptors is refused; the caller closes the ones
      // that did arrive.
      return DeviceReply{-1, EINVAL};
    case DeviceOp::ioctl:
      // Only the demux takes ioctls; an ioctl on a DVR descriptor gets EINVAL.
      if (request.device == DeviceKind::demux) return demuxRequest(connection, request);
      return DeviceReply{-1, EINVAL};
    case DeviceOp::close:
      return closeDevice(connection, request);
  }
  // Reached only by an op outside the enum, which decodeRequest already refuses.
  return DeviceReply{-1, EINVAL};
}

}  // namespace

bool startDeviceServer(const char* path) {
  std::size_t length = std::strlen(path);
  // The path and its terminator must fit in listenPath. A longer path fails before any socket is
  // made.
  if (length >= listenPath.size()) return false;
  std::memcpy(listenPath.data(), path, length + 1);
  listenFd = listenUnix(path, SOCK_SEQPACKET);
  // The listener's index is unused; the source alone identifies it.
  return listenFd >= 0 && watchFd(listenFd, Source::deviceListener, 0);
}

void stopDeviceServer() {
  for (std::uint32_t i = 0; i < kMaxConnections; ++i)
    if (connections[i].fd >= 0) dropConnection(i);
  if (listenFd >= 0) {
    close(listenFd);
    // The socket file is removed only when a listener was made.
    unlink(listenPath.data());
  }
  listenFd = -1;
}

void acceptDeviceConnection() {
  for (;;) {
    // Loops until accept4 fails, so one readable event takes every pending connection.
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::uint32_t index = 0;
    while (index < kMaxConnections && connections[index].fd >= 0) ++index;
    // With the table full the newcomer is closed, and accepting goes on so the backlog still
    // empties.
    if (index == kMaxConnections) {
      close(fd);
      continue;
    }
    connections[index].fd = fd;
    // A peer whose credentials cannot be read is recorded with process id 0.
    connections[index].processId = static_cast<std::uint32_t>(kv::unixPeer(fd).value_or(ucred{}).pid);
    watchFd(fd, Source::deviceConnection, index);
  }
}

// One request per readable event: the interposer waits for each answer before the next.
void serveDeviceConnection(std::uint32_t index) {
  // Guards against an index out of range and against an event for a slot that has already been
  // dropped.
  if (index >= kMaxConnections || connections[index].fd < 0) return;
  Connection& connection = connections[index];
  // One byte larger than a request, so a longer message cannot pass as one of the right size.
  std::array<std::uint8_t, kRequestSize + 1> message{};
  std::array<int, kMaxPassedFds> passed{-1, -1, -1};
  const kv::UnixMessage received = kv::receiveWithDescriptors(connection.fd, message, passed, MSG_DONTWAIT);
  // Nothing to read yet, or an interrupted receive: the connection stays open.
  if (received.length < 0 && (errno == EAGAIN || errno == EINTR)) return;
  // A length of 0 means the peer closed. Any other failure ends the connection too, after closing
  // whatever descriptors came with it.
  if (received.length <= 0) {
    closePassed(passed);
    dropConnection(index);
    return;
  }

  DeviceRequest request;
  // A cut or undecodable message is still answered, with EINVAL, so the interposer is not left
  // waiting.
  DeviceReply reply{-1, EINVAL};
  const std::span<const std::uint8_t> bytes(message.data(), static_cast<std::size_t>(received.length));
  if (!received.cut && decodeRequest(bytes, request))
    reply = dispatch(static_cast<int>(index), request, passed, static_cast<int>(received.fdCount));
  closePassed(passed);

  std::array<std::uint8_t, kReplySize> answer{};
  encodeReply(reply, answer);
  // A reply that cannot be sent whole ends the connection.
  if (send(connection.fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size()))
    dropConnection(index);
}

}  // namespace boxsim
