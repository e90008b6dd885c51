#include "buffer/ring.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "config/log.h"

namespace kv {
namespace {

TsRing ring;

// The rest of the packet the client is in the middle of.
struct PacketRest {
  std::array<std::uint8_t, kTsPacketBytes> bytes{};
  std::int32_t length = 0;
  std::int32_t sent = 0;
};
// Dropped from the ring, to go out before anything else.
PacketRest pending;
// Copied when write space was handed out over it, while readptr stays at `guardedAt`.
PacketRest guarded;
const std::uint8_t* guardedAt = nullptr;

std::uint8_t* physicalEnd() { return ring.start + ring.size; }
std::uint8_t* lapEndLimit() { return physicalEnd() - kLapEndZone; }

std::int32_t pendingLeft() { return pending.length - pending.sent; }

std::int32_t contiguousInRing() {
  if (ring.writeptr >= ring.readptr) return static_cast<std::int32_t>(ring.writeptr - ring.readptr);
  return static_cast<std::int32_t>(ring.wrapEnd - ring.readptr);
}

// Unsent bytes from readptr to the end of its packet, when readptr lies inside one.
std::int32_t restOfPacketAtReadptr() {
  if (ring.readptr == ring.writeptr) return 0;
  const auto inPacket = static_cast<std::int32_t>((ring.readptr - ring.start) % kTsPacketBytes);
  if (inPacket == 0) return 0;
  return std::min(kTsPacketBytes - inPacket, static_cast<std::int32_t>(ring.wrapEnd - ring.readptr));
}

void copyRest(PacketRest& into, std::int32_t length) {
  std::memcpy(into.bytes.data(), ring.readptr, static_cast<std::size_t>(length));
  into.length = length;
  into.sent = 0;
}

// Unsent data from readptr on is about to be dropped: the `rest` bytes of the packet in flight
// go aside first (from the copy made before a write overwrote them, else from the ring itself).
void keepPacketInFlight(std::int32_t rest) {
  if (pendingLeft() > 0 || rest <= 0) return;
  if (guardedAt == ring.readptr && guarded.length == rest) {
    pending = guarded;
  } else {
    copyRest(pending, rest);
  }
}

}  // namespace

const TsRing& tsRing() { return ring; }

bool ringAllocate(std::int32_t size) {
  ringRelease();
  if (size < kMinBufferSize) return false;
  auto* memory = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(size)));
  if (memory == nullptr) return false;
  ring.start = memory;
  ring.size = size;
  ringReset();
  return true;
}

void ringRelease() {
  std::free(ring.start);
  ring = TsRing{};
}

std::span<std::uint8_t> ringMemory() {
  if (ring.start == nullptr) return {};
  return {ring.start, static_cast<std::size_t>(ring.size)};
}

void ringReset() {
  ring.wrapEnd = physicalEnd();
  ring.readptr = ring.start;
  ring.writeptr = ring.start;
  pending = PacketRest{};
  guardedAt = nullptr;
}

void ringClear() {
  keepPacketInFlight(restOfPacketAtReadptr());
  ring.readptr = ring.start;
  ring.writeptr = ring.start;
  guardedAt = nullptr;
}

bool ringPlace(std::int32_t readOffset, std::int32_t writeOffset, std::int32_t wrapEndOffset) {
  const std::int32_t lapEndOffset = ring.size - kLapEndZone;
  const bool wrapEndValid = wrapEndOffset > lapEndOffset && wrapEndOffset <= ring.size;
  const bool readValid = readOffset >= 0 && readOffset <= wrapEndOffset;
  const bool writeValid = writeOffset >= 0 && writeOffset <= lapEndOffset;
  if (ring.start == nullptr || !wrapEndValid || !readValid || !writeValid) return false;
  ring.readptr = ring.start + readOffset;
  ring.writeptr = ring.start + writeOffset;
  ring.wrapEnd = ring.start + wrapEndOffset;
  pending = PacketRest{};
  guardedAt = nullptr;
  return true;
}

std::int32_t ringContiguous() { return pendingLeft() + contiguousInRing(); }

std::int32_t ringFill() {
  if (ring.writeptr >= ring.readptr) return pendingLeft() + static_cast<std::int32_t>(ring.writeptr - ring.readptr);
  return pendingLeft() + static_cast<std::int32_t>((ring.wrapEnd - ring.readptr) + (ring.writeptr - ring.start));
}

std::span<const std::uint8_t> ringReadSpan() {
  if (pendingLeft() > 0) {
    return std::span<const std::uint8_t>{pending.bytes}.subspan(static_cast<std::size_t>(pending.sent),
                                                                static_cast<std::size_t>(pendingLeft()));
  }
  if (ring.start == nullptr) return {};
  return {ring.readptr, static_cast<std::size_t>(contiguousInRing())};
}

bool ringAdvanceRead(std::int32_t count) {
  if (pendingLeft() > 0) {
    pending.sent += std::clamp(count, 0, pendingLeft());
    return false;
  }
  const std::int32_t taken = std::clamp(count, 0, contiguousInRing());
  if (taken > 0) guardedAt = nullptr;
  ring.readptr += taken;
  if (ring.readptr < ring.wrapEnd) return false;
  ring.readptr = ring.start;
  return true;
}

std::span<std::uint8_t> ringWriteSpace() {
  if (ring.start == nullptr) return {};
  // A write may reach readptr only where it lies at or after writeptr.
  const std::int32_t rest = restOfPacketAtReadptr();
  if (rest > 0 && ring.readptr >= ring.writeptr && guardedAt != ring.readptr) {
    copyRest(guarded, rest);
    guardedAt = ring.readptr;
  }
  return {ring.writeptr, static_cast<std::size_t>(physicalEnd() - ring.writeptr)};
}

std::span<std::uint8_t> ringFreeSpace() {
  if (ring.start == nullptr) return {};
  std::uint8_t* const end = ring.writeptr < ring.readptr ? ring.readptr : physicalEnd();
  return {ring.writeptr, static_cast<std::size_t>(end - ring.writeptr)};
}

std::int32_t ringRoomWithoutOverflow() {
  if (ring.start == nullptr) return 0;
  if (ring.writeptr < ring.readptr) {
    return static_cast<std::int32_t>(std::min(ring.readptr - 1, lapEndLimit()) - ring.writeptr);
  }
  if (ring.readptr == ring.start) return static_cast<std::int32_t>(lapEndLimit() - ring.writeptr);
  return static_cast<std::int32_t>(physicalEnd() - ring.writeptr);
}

bool ringAdvanceWrite(std::int32_t count) {
  std::uint8_t* const blockStart = ring.writeptr;
  // Measured while the lap end still lies after readptr's packet.
  const std::int32_t restInFlight = restOfPacketAtReadptr();
  ring.writeptr += count;
  if (ring.writeptr > lapEndLimit()) ring.wrapEnd = ring.writeptr;
  const bool wraps = ring.writeptr >= ring.wrapEnd;

  // Three ways new data meets unsent data: it passes readptr; it ends exactly at readptr,
  // directly or through the wrap to start, so that a full ring would read as empty; or the
  // lap end moved before unsent data of the previous lap. The newest block is kept.
  const bool passesReadptr = ring.readptr > blockStart && ring.readptr < ring.writeptr;
  const bool fillsRing =
      count > 0 && (ring.readptr == ring.writeptr || (wraps && ring.readptr == ring.start));
  const bool strandsReadptr = ring.readptr > ring.wrapEnd;
  if (passesReadptr || fillsRing || strandsReadptr) {
    logMessage("buffer overflow\n");
    keepPacketInFlight(restInFlight);
    ring.readptr = blockStart;
    guardedAt = nullptr;
  }

  if (!wraps) return false;
  if (ring.writeptr > ring.wrapEnd) logMessage("readptr beyond end of buf\n");
  ring.writeptr = ring.start;
  if (config().logreadspeed == 2) logMessage("buffer wrapped around\n");
  return true;
}

}  // namespace kv
