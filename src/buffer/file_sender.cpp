#include "buffer/file_sender.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "buffer/source_reader.h"
#include "config/log.h"
#include "state/state.h"

namespace kv {
namespace {

// A failed sendfile sends nothing and leaves the file offset alone, so a refused one can be
// followed by reads from the same byte on.
bool refused = false;
// Taken from the socket at the first send (0 until then).
std::int32_t request = 0;

// What a kernel or a file system says when it cannot send this file this way (no sendfile at
// all, or a file it cannot splice): no fault of the recording or of the client.
bool kernelRefuses(int error) { return error == EINVAL || error == ENOSYS; }

bool passingError(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int sendBufferOf(int fd) {
  int size = 0;
  socklen_t length = sizeof size;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length) != 0) return -1;
  return size;
}

}  // namespace

std::int32_t fileSendRequest(int sendBuffer) {
  return sendBuffer >= 2 * kFileSendSize ? kFileSendSize : kFileSendChunk;
}

bool sendingDirectly() { return sourceMode() == SourceMode::file && !refused; }

bool fileSendWanted() { return !sourceAtEnd() && usecUntilGrowthCheck() == 0; }

void sendFile() {
  if (request == 0) request = fileSendRequest(sendBufferOf(clientFd()));
  const std::int32_t count = fileTransferLimit(request);
  if (count <= 0) return;
  const ssize_t sent = sendfile(clientFd(), sourceFd(), nullptr, static_cast<std::size_t>(count));
  const int error = errno;
  if (sent >= 0) {
    noteRecordingSent(static_cast<std::int32_t>(sent));
    return;
  }
  if (passingError(error)) return;
  if (kernelRefuses(error)) {
    refused = true;
    logMessage("sendfile refused: %s, the recording goes through the ring\n", std::strerror(error));
    return;
  }
  logMessage("sending the recording failed: %s\n", std::strerror(error));
  requestQuit();
}

void resetFileSender() {
  refused = false;
  request = 0;
}

}  // namespace kv
