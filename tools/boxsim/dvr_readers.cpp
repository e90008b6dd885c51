#include "dvr_readers.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <span>

#include "device_slot.h"

namespace boxsim {

namespace {

// One tick never stages more than this; the player splits larger catch-ups.
constexpr std::size_t kStagingPackets = 16384;

struct DvrReader : DeviceEndpoint {
  // Unread bytes when last asked, and bytes written since: together never less than what
  // is unread now, so the buffer is only measured when it might be full.
  std::size_t knownUnread = 0;
  std::size_t writtenSinceCheck = 0;
  std::uint64_t packetsDelivered = 0;
  std::uint64_t packetsDropped = 0;
};

std::size_t dvrBufferSize = DemuxSettings{}.dvrBufferSize;
std::array<DvrReader, kMaxDvrReaders> dvrReaders;
std::array<Packet, kStagingPackets> staging;
std::size_t stagedCount = 0;
std::size_t dvrReaderLimit = 1;
std::size_t dvrReaderPeakCount = 0;
// A fault of the device itself (until cleared), given to every reader that opens.
std::int32_t deviceFault = kFailNone;

void injectFault(DvrReader& reader, std::int32_t error, std::uint32_t reads) {
  reader.overflowPage->failReads.store(reads, std::memory_order_release);
  reader.overflowPage->failWith.store(error, std::memory_order_release);
}

void releaseDvrReader(DvrReader& reader) {
  releaseEndpoint(reader);
  reader = DvrReader{};
}

// As the driver's buffer does, the reader's takes packets while they fit and none after
// it is full, until the reader has seen the EOVERFLOW.
void writeDvr(DvrReader& reader, std::span<const std::uint8_t> bytes) {
  if (overflowed(reader)) {
    reader.packetsDropped += bytes.size() / kPacketSize;
    return;
  }
  std::size_t room = bytes.size();
  if (reader.knownUnread + reader.writtenSinceCheck + bytes.size() > dvrBufferSize) {
    reader.knownUnread = unreadBytes(reader.readerFd);
    reader.writtenSinceCheck = 0;
    std::size_t free = reader.knownUnread < dvrBufferSize ? dvrBufferSize - reader.knownUnread : 0;
    room = std::min(room, free / kPacketSize * kPacketSize);
  }
  std::size_t sent = 0;
  if (room > 0) {
    ssize_t n = send(reader.boxFd, bytes.data(), room, MSG_DONTWAIT | MSG_NOSIGNAL);
    sent = n > 0 ? static_cast<std::size_t>(n) : 0;
    reader.writtenSinceCheck += sent;
    reader.packetsDelivered += sent / kPacketSize;
  }
  // Packets that did not fit, or a write the socket cut short (the reader's interposer never
  // hands out the torn packet).
  if (sent < bytes.size()) {
    std::size_t dropped = (bytes.size() - sent + kPacketSize - 1) / kPacketSize;
    reader.packetsDropped += dropped;
    markOverflow(reader, "dvr", dropped, false);
  }
}

}  // namespace

void configureDvrReaders(std::size_t bufferSize) { dvrBufferSize = bufferSize; }

DeviceReply claimDvrReader(int connection, const DeviceRequest& request, int boxFd, int readerFd, void* page) {
  if (page == nullptr) return refuseEndpoint(boxFd, readerFd, page, ENOMEM);
  // The box's DVR is read here, never written into, and by one reader at a time.
  if ((request.openFlags & O_ACCMODE) != O_RDONLY) return refuseEndpoint(boxFd, readerFd, page, EACCES);
  if (slotsInUse(dvrReaders) >= dvrReaderLimit) return refuseEndpoint(boxFd, readerFd, page, EBUSY);
  DvrReader* slot = freeSlot(dvrReaders);
  if (slot == nullptr) return refuseEndpoint(boxFd, readerFd, page, EMFILE);
  claimEndpoint(*slot, connection, request, boxFd, readerFd, page);
  dvrReaderPeakCount = std::max(dvrReaderPeakCount, slotsInUse(dvrReaders));
  if (deviceFault != kFailNone) injectFault(*slot, deviceFault, kFailUntilCleared);
  // A writer's buffer counts kernel overhead too (most for small writes at low rates);
  // leave room so that the reader's buffer size is what limits, not the socket.
  // The kernel takes at most half of INT_MAX.
  int room = static_cast<int>(std::min<std::size_t>(dvrBufferSize * 8 + (1 << 20), INT_MAX / 2));
  if (setsockopt(boxFd, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0)
    setsockopt(boxFd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  return DeviceReply{request.programFd, 0};
}

bool closeDvrReader(int connection, int programFd) {
  return releaseSlot(dvrReaders, connection, programFd, releaseDvrReader);
}

int releaseDvrReaders(int connection) { return releaseSlotsOf(dvrReaders, connection, releaseDvrReader); }

void stageDvrPacket(const Packet& packet) {
  if (stagedCount == staging.size()) flushDvr();
  staging[stagedCount++] = packet;
}

void flushDvr() {
  if (stagedCount == 0) return;
  std::span<const std::uint8_t> bytes(staging[0].data(), stagedCount * kPacketSize);
  for (DvrReader& reader : dvrReaders)
    if (reader.inUse) writeDvr(reader, bytes);
  stagedCount = 0;
}

int forceDvrOverflow() {
  int count = 0;
  for (DvrReader& reader : dvrReaders) {
    if (!reader.inUse) continue;
    ++count;
    if (!overflowed(reader)) markOverflow(reader, "dvr", 0, true);
  }
  return count;
}

int setDvrFault(std::int32_t error, std::uint32_t reads) {
  if (reads == kFailUntilCleared || error == kFailNone) deviceFault = error;
  int count = 0;
  for (DvrReader& reader : dvrReaders) {
    if (!reader.inUse) continue;
    ++count;
    injectFault(reader, error, reads);
  }
  return count;
}

void setDvrReaderLimit(std::size_t limit) { dvrReaderLimit = std::clamp<std::size_t>(limit, 1, kMaxDvrReaders); }

std::size_t dvrReaderPeak() { return dvrReaderPeakCount; }

void appendDvrState(JsonLine& line) {
  jsonArrayBegin(line, "dvr");
  for (const DvrReader& reader : dvrReaders) {
    if (!reader.inUse) continue;
    jsonObjectBegin(line, nullptr);
    jsonInt(line, "proc", reader.processId);
    jsonInt(line, "fd", reader.programFd);
    jsonInt(line, "delivered", static_cast<long long>(reader.packetsDelivered));
    jsonInt(line, "dropped", static_cast<long long>(reader.packetsDropped));
    jsonInt(line, "overflows", static_cast<long long>(reader.overflows));
    jsonObjectEnd(line);
  }
  jsonArrayEnd(line);
}

}  // namespace boxsim
