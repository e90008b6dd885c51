/*
 * Resolves the demux and DVR paths and boxsim's device socket path from KALVINTER_ROOT once,
 * either in the constructor or at the first deviceOf, whichever comes first. It also holds one
 * lazily opened SEQPACKET connection to boxsim, shared by every exchange. exchange encodes a
 * request, sends it with any descriptors to pass, and waits up to 5 s for one fixed-size reply.
 * Any failure drops the connection, so the next exchange connects again. Callers keep signals
 * blocked around an exchange through blockSignals and restoreSignals.
 */
#include "interposer_link.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/unix_socket.h"

namespace boxdev {
namespace {

using boxsim::DeviceKind;
using boxsim::DeviceOp;
using boxsim::DeviceReply;
using boxsim::DeviceRequest;

// Room for the root plus the device suffix; snprintf always leaves the result terminated.
constexpr std::size_t kPathSize = 4096;

std::array<char, kPathSize> demuxPath{};
std::array<char, kPathSize> dvrPath{};
// Filled by deviceSocketPath; left empty when it fails, which makes every exchange answer ENOENT.
std::array<char, 108> devicesSocket{};
bool pathsReady = false;
// Stays -1 until ensureConnection succeeds, and goes back to -1 whenever an exchange breaks.
int connectionFd = -1;
// Resolved before main: the program's signal handler closes its descriptors, and a first use of a
// function-local static from there could re-enter the static's own initialisation.
CloseFunction closeFunction = nullptr;

// Idempotent, so an open made before this library's constructor has run still compares against
// ready paths.
void preparePaths() {
  if (pathsReady) return;
  const char* root = std::getenv("KALVINTER_ROOT");
  // Without a root the paths are absolute from /, e.g. /dev/dvb/card0/demux1.
  if (root == nullptr) root = "";
  std::snprintf(demuxPath.data(), demuxPath.size(), "%s/dev/dvb/card0/demux1", root);
  std::snprintf(dvrPath.data(), dvrPath.size(), "%s/dev/dvb/card0/dvr1", root);
  if (!boxsim::deviceSocketPath(root, devicesSocket)) devicesSocket[0] = '\0';
  pathsReady = true;
}

__attribute__((constructor)) void initialiseInterposer() {
  preparePaths();
  closeFunction = nextSymbol<CloseFunction>("close");
}

bool ensureConnection() {
  if (connectionFd >= 0) return true;
  if (devicesSocket[0] == '\0') return false;
  // SEQPACKET keeps message boundaries, so one recv in exchange takes exactly one reply.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (kv::connectUnix(fd, devicesSocket.data()) != 0) {
    realClose(fd);
    return false;
  }
  // The receive timeout makes exchange's recv fail after 5 s without an answer, which drops the
  // connection and answers EIO.
  timeval patience{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  connectionFd = fd;
  return true;
}

}  // namespace

int realClose(int fd) {
  // Another library's constructor may close a descriptor before this library's has run.
  if (closeFunction == nullptr) closeFunction = nextSymbol<CloseFunction>("close");
  return closeFunction(fd);
}

int deviceOf(const char* path) {
  if (path == nullptr) return 0;
  preparePaths();
  if (std::strcmp(path, demuxPath.data()) == 0) return static_cast<int>(DeviceKind::demux);
  if (std::strcmp(path, dvrPath.data()) == 0) return static_cast<int>(DeviceKind::dvr);
  return 0;
}

// An absolute path matches whatever the directory descriptor is; a relative one matches only when
// resolved from AT_FDCWD, since deviceOf compares plain strings.
int atDeviceOf(int directory, const char* path) {
  int kind = deviceOf(path);
  return kind != 0 && (path[0] == '/' || directory == AT_FDCWD) ? kind : 0;
}

// Keeps the mask in force before the call in block.saved; restoreSignals puts it back, and
// waitForData hands it to ppoll.
void blockSignals(SignalBlock& block) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &block.saved);
}

void restoreSignals(const SignalBlock& block) { pthread_sigmask(SIG_SETMASK, &block.saved, nullptr); }

// Starts from EIO. It gives ENOENT when no connection can be made. A short send, a reply of the
// wrong size or one decodeReply rejects closes the connection and gives EIO.
DeviceReply exchange(const DeviceRequest& request, std::span<const int> passedFds) {
  DeviceReply reply;
  reply.result = -1;
  reply.error = EIO;
  if (!ensureConnection()) {
    reply.error = ENOENT;
    return reply;
  }
  std::array<std::uint8_t, boxsim::kRequestSize> message{};
  boxsim::encodeRequest(request, message);
  std::array<std::uint8_t, boxsim::kReplySize> answer{};
  if (kv::sendWithDescriptors(connectionFd, message, passedFds, 0) != static_cast<ssize_t>(message.size()) ||
      recv(connectionFd, answer.data(), answer.size(), 0) != static_cast<ssize_t>(answer.size()) ||
      !boxsim::decodeReply(answer, reply)) {
    realClose(connectionFd);
    connectionFd = -1;
    reply.result = -1;
    reply.error = EIO;
  }
  return reply;
}

DeviceRequest requestFor(DeviceOp op, DeviceKind kind, int programFd) {
  DeviceRequest request;
  request.op = op;
  request.device = kind;
  request.programFd = programFd;
  request.processId = static_cast<std::uint32_t>(getpid());
  return request;
}

}  // namespace boxdev
