/*
 * Listens on the control Unix socket, accepts up to kMaxControlClients connections, and cuts what
 * each one sends into newline-ended lines. Each line goes to runCommand, which writes the answer.
 * Partial lines are kept per client in its ControlClient slot between reads. A line longer than
 * the slot's buffer is answered with an error instead of being run.
 */
#include "control.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "control_clients.h"
#include "control_commands.h"
#include "event_loop.h"
#include "listening_socket.h"

namespace boxsim {

namespace {

std::array<char, 108> socketPath{};
int listenFd = -1;

}  // namespace

bool startControl(const char* path) {
  std::size_t length = std::strlen(path);
  if (length >= socketPath.size()) {
    std::fprintf(stderr, "boxsim: control socket path too long: %s\n", path);
    return false;
  }
  // A copy of the path is kept so stopControl can unlink the socket file.
  std::memcpy(socketPath.data(), path, length + 1);
  listenFd = listenUnix(path, SOCK_STREAM);
  return listenFd >= 0 && watchFd(listenFd, Source::controlListener, 0);
}

void stopControl() {
  for (std::size_t i = 0; i < kMaxControlClients; ++i)
    if (controlClient(i).fd >= 0) closeControlClient(i);
  if (listenFd >= 0) {
    close(listenFd);
    unlink(socketPath.data());
  }
  listenFd = -1;
}

void acceptControlClient() {
  for (;;) {
    // Accepted sockets stay blocking for replies, but the 2-second send timeout bounds how long
    // one send can stall the event loop.
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::size_t index = 0;
    while (index < kMaxControlClients && controlClient(index).fd >= 0) ++index;
    if (index == kMaxControlClients) {
      close(fd);
      continue;
    }
    timeval patience{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    controlClient(index).fd = fd;
    watchFd(fd, Source::controlClient, static_cast<std::uint32_t>(index));
  }
}

void serveControlClient(std::uint32_t index) {
  if (index >= kMaxControlClients || controlClient(index).fd < 0) return;
  ControlClient& client = controlClient(index);
  std::array<char, 4096> chunk;
  ssize_t n = recv(client.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  // A return of 0 means the peer closed; any error other than EAGAIN or EINTR also ends the
  // connection.
  if (n <= 0) {
    closeControlClient(index);
    return;
  }
  // A reply that cannot be sent closes the client and frees its slot, so the rest of the chunk is
  // abandoned.
  for (ssize_t i = 0; i < n && controlClient(index).fd >= 0; ++i) {
    char c = chunk[static_cast<std::size_t>(i)];
    if (c != '\n') {
      // Bytes past the 16384-byte capacity are dropped, and the line is flagged so that only an
      // error answers it at its newline.
      if (client.pendingLength < client.pending.size())
        client.pending[client.pendingLength++] = c;
      else
        client.discarding = true;
      continue;
    }
    std::string_view line(client.pending.data(), client.pendingLength);
    // One trailing carriage return is removed, so CRLF clients work.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (client.discarding)
      replyError(index, "line too long");
    else
      runCommand(index, line);
    client.pendingLength = 0;
    client.discarding = false;
  }
}

}  // namespace boxsim
