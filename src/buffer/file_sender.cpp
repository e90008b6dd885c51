#include "buffer/file_sender.h"

#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "buffer/source_reader.h"
#include "config/config.h"
#include "config/log.h"
#include "state/state.h"

namespace kv {
namespace {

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

// Whether `sent` more bytes complete a lap's worth since the last; logged as a lap of the ring is.
bool lapEnded(FileSender& sender, std::int32_t sent) {
  const std::int64_t lap = config().buffersize;
  sender.sinceLap += sent;
  if (sender.sinceLap < lap) return false;
  sender.sinceLap %= lap;
  if (config().logreadspeed == 2) logMessage("buffer wrapped around\n");
  return true;
}

}  // namespace

std::int32_t fileSendRequest(int sendBuffer) {
  return sendBuffer >= 2 * kFileSendSize ? kFileSendSize : kFileSendChunk;
}

bool sendingDirectly(const FileSender& sender, const SourceReader& reader) {
  return reader.mode == SourceMode::file && !sender.refused;
}

bool fileSendWanted(SourceReader& reader) { return !reader.atEnd && usecUntilGrowthCheck(reader) == 0; }

void sendFile(FileSender& sender, const TsRing& ring, SourceReader& reader, ClientWriter& writer) {
  if (sender.request == 0) sender.request = fileSendRequest(sendBufferOf(writer.fd));
  const std::int32_t count = fileTransferLimit(reader, sender.request);
  if (count <= 0) return;
  const ssize_t sent = sendfile(writer.fd, sourceFd(), nullptr, static_cast<std::size_t>(count));
  const int error = errno;
  if (sent >= 0) {
    const auto bytes = static_cast<std::int32_t>(sent);
    const bool lap = lapEnded(sender, bytes);
    noteSentDirectly(writer, bytes, count, noteRecordingSent(reader, ring, bytes, lap), lap);
    return;
  }
  if (passingError(error)) return;
  if (kernelRefuses(error)) {
    sender.refused = true;
    logMessage("sendfile refused: %s, the recording goes through the ring\n", std::strerror(error));
    return;
  }
  logMessage("sending the recording failed: %s\n", std::strerror(error));
  requestQuit();
}

}  // namespace kv
