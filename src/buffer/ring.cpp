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
// A client that stops reading (a paused player) overflows its data at every read for as long as
// it stays connected: a few lines tell it, the rest are counted.
RepeatedLine overflowLines{"buffer overflow", 20};
// The readers every write keeps whole; each lives with its client writer.
std::array<RingReader*, kMaxRingReaders> readers{};
std::size_t readerCount = 0;

std::span<RingReader* const> attached() { return {readers.data(), readerCount}; }

std::uint8_t* physicalEnd() { return ring.start + ring.size; }
std::uint8_t* lapEndLimit() { return physicalEnd() - kLapEndZone; }

std::int32_t pendingLeft(const RingReader& reader) { return reader.pending.length - reader.pending.sent; }

std::int32_t contiguousInRing(const RingReader& reader) {
  if (ring.writeptr >= reader.readptr) return static_cast<std::int32_t>(ring.writeptr - reader.readptr);
  return static_cast<std::int32_t>(ring.wrapEnd - reader.readptr);
}

// Unsent bytes from readptr to the end of its packet, when readptr lies inside one.
std::int32_t restOfPacketAtReadptr(const RingReader& reader) {
  if (reader.readptr == ring.writeptr) return 0;
  const auto inPacket = static_cast<std::int32_t>((reader.readptr - ring.start) % kTsPacketBytes);
  if (inPacket == 0) return 0;
  return std::min(kTsPacketBytes - inPacket, static_cast<std::int32_t>(ring.wrapEnd - reader.readptr));
}

void copyRest(PacketRest& into, const RingReader& reader, std::int32_t length) {
  std::memcpy(into.bytes.data(), reader.readptr, static_cast<std::size_t>(length));
  into.length = length;
  into.sent = 0;
}

// Unsent data from readptr on is about to be dropped: the `rest` bytes of the packet in flight
// go aside first (from the copy made before a write overwrote them, else from the ring itself).
void keepPacketInFlight(RingReader& reader, std::int32_t rest) {
  if (pendingLeft(reader) > 0 || rest <= 0) return;
  if (reader.guardedAt == reader.readptr && reader.guarded.length == rest) {
    reader.pending = reader.guarded;
  } else {
    copyRest(reader.pending, reader, rest);
  }
}

void resetReader(RingReader& reader, std::uint8_t* readptr) {
  reader.readptr = readptr;
  reader.pending = PacketRest{};
  reader.guardedAt = nullptr;
}

std::int32_t roomFor(const RingReader& reader) {
  if (ring.writeptr < reader.readptr) {
    return static_cast<std::int32_t>(std::min(reader.readptr - 1, lapEndLimit()) - ring.writeptr);
  }
  if (reader.readptr == ring.start) return static_cast<std::int32_t>(lapEndLimit() - ring.writeptr);
  return static_cast<std::int32_t>(physicalEnd() - ring.writeptr);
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
  readers.fill(nullptr);
  readerCount = 0;
}

bool ringAttachReader(RingReader& reader) {
  if (readerCount == readers.size()) return false;
  resetReader(reader, ring.writeptr);
  readers[readerCount++] = &reader;
  return true;
}

void ringDetachReader(RingReader& reader) {
  for (std::size_t i = 0; i < readerCount; ++i) {
    if (readers[i] != &reader) continue;
    readers[i] = readers[--readerCount];
    readers[readerCount] = nullptr;
    return;
  }
}

std::span<std::uint8_t> ringMemory() {
  if (ring.start == nullptr) return {};
  return {ring.start, static_cast<std::size_t>(ring.size)};
}

void ringReset() {
  ring.wrapEnd = physicalEnd();
  ring.writeptr = ring.start;
  for (RingReader* reader : attached()) resetReader(*reader, ring.start);
}

void ringClear() {
  for (RingReader* reader : attached()) {
    keepPacketInFlight(*reader, restOfPacketAtReadptr(*reader));
    reader->readptr = ring.start;
    reader->guardedAt = nullptr;
  }
  ring.writeptr = ring.start;
}

bool ringPlace(std::int32_t readOffset, std::int32_t writeOffset, std::int32_t wrapEndOffset) {
  const std::int32_t lapEndOffset = ring.size - kLapEndZone;
  const bool wrapEndValid = wrapEndOffset > lapEndOffset && wrapEndOffset <= ring.size;
  const bool readValid = readOffset >= 0 && readOffset <= wrapEndOffset;
  const bool writeValid = writeOffset >= 0 && writeOffset <= lapEndOffset;
  if (ring.start == nullptr || !wrapEndValid || !readValid || !writeValid) return false;
  ring.writeptr = ring.start + writeOffset;
  ring.wrapEnd = ring.start + wrapEndOffset;
  for (RingReader* reader : attached()) resetReader(*reader, ring.start + readOffset);
  return true;
}

std::int32_t ringContiguous(const RingReader& reader) { return pendingLeft(reader) + contiguousInRing(reader); }

std::int32_t ringFill(const RingReader& reader) {
  const std::int32_t left = pendingLeft(reader);
  if (ring.writeptr >= reader.readptr) return left + static_cast<std::int32_t>(ring.writeptr - reader.readptr);
  return left + static_cast<std::int32_t>((ring.wrapEnd - reader.readptr) + (ring.writeptr - ring.start));
}

std::int32_t ringFill() {
  std::int32_t most = 0;
  for (const RingReader* reader : attached()) most = std::max(most, ringFill(*reader));
  return most;
}

std::int32_t ringReadOffset() {
  if (readerCount == 0 || ring.start == nullptr) return 0;
  return static_cast<std::int32_t>(readers[0]->readptr - ring.start);
}

std::span<const std::uint8_t> ringReadSpan(const RingReader& reader) {
  if (pendingLeft(reader) > 0) {
    return std::span<const std::uint8_t>{reader.pending.bytes}.subspan(static_cast<std::size_t>(reader.pending.sent),
                                                                       static_cast<std::size_t>(pendingLeft(reader)));
  }
  if (ring.start == nullptr || reader.readptr == nullptr) return {};
  return {reader.readptr, static_cast<std::size_t>(contiguousInRing(reader))};
}

bool ringAdvanceRead(RingReader& reader, std::int32_t count) {
  if (pendingLeft(reader) > 0) {
    reader.pending.sent += std::clamp(count, 0, pendingLeft(reader));
    return false;
  }
  if (ring.start == nullptr || reader.readptr == nullptr) return false;
  const std::int32_t taken = std::clamp(count, 0, contiguousInRing(reader));
  if (taken > 0) reader.guardedAt = nullptr;
  reader.readptr += taken;
  if (reader.readptr < ring.wrapEnd) return false;
  reader.readptr = ring.start;
  return true;
}

std::span<std::uint8_t> ringWriteSpace() {
  if (ring.start == nullptr) return {};
  // A write may reach a readptr only where it lies at or after writeptr.
  for (RingReader* reader : attached()) {
    const std::int32_t rest = restOfPacketAtReadptr(*reader);
    if (rest > 0 && reader->readptr >= ring.writeptr && reader->guardedAt != reader->readptr) {
      copyRest(reader->guarded, *reader, rest);
      reader->guardedAt = reader->readptr;
    }
  }
  return {ring.writeptr, static_cast<std::size_t>(physicalEnd() - ring.writeptr)};
}

std::span<std::uint8_t> ringFreeSpace() {
  if (ring.start == nullptr) return {};
  std::uint8_t* end = physicalEnd();
  for (const RingReader* reader : attached()) {
    if (ring.writeptr < reader->readptr) end = std::min(end, reader->readptr);
  }
  return {ring.writeptr, static_cast<std::size_t>(end - ring.writeptr)};
}

std::int32_t ringRoomWithoutOverflow() {
  if (ring.start == nullptr) return 0;
  std::int32_t room = static_cast<std::int32_t>(physicalEnd() - ring.writeptr);
  for (const RingReader* reader : attached()) room = std::min(room, roomFor(*reader));
  return room;
}

bool ringAdvanceWrite(std::int32_t count) {
  std::uint8_t* const blockStart = ring.writeptr;
  // Measured while the lap end still lies after each readptr's packet.
  std::array<std::int32_t, kMaxRingReaders> restInFlight{};
  for (std::size_t i = 0; i < readerCount; ++i) restInFlight[i] = restOfPacketAtReadptr(*readers[i]);
  ring.writeptr += count;
  if (ring.writeptr > lapEndLimit()) ring.wrapEnd = ring.writeptr;
  const bool wraps = ring.writeptr >= ring.wrapEnd;

  // Three ways new data meets a reader's unsent data: it passes readptr; it ends exactly at
  // readptr, directly or through the wrap to start, so that a full ring would read as empty; or
  // the lap end moved before unsent data of the previous lap. The newest block is kept.
  bool overflow = false;
  for (std::size_t i = 0; i < readerCount; ++i) {
    RingReader& reader = *readers[i];
    const bool passesReadptr = reader.readptr > blockStart && reader.readptr < ring.writeptr;
    const bool fillsRing =
        count > 0 && (reader.readptr == ring.writeptr || (wraps && reader.readptr == ring.start));
    const bool strandsReadptr = reader.readptr > ring.wrapEnd;
    if (!passesReadptr && !fillsRing && !strandsReadptr) continue;
    overflow = true;
    keepPacketInFlight(reader, restInFlight[i]);
    reader.readptr = blockStart;
    reader.guardedAt = nullptr;
  }
  if (overflow) logRepeated(overflowLines, "buffer overflow\n");

  if (!wraps) return false;
  if (ring.writeptr > ring.wrapEnd) logMessage("readptr beyond end of buf\n");
  ring.writeptr = ring.start;
  if (config().logreadspeed == 2) logMessage("buffer wrapped around\n");
  return true;
}

}  // namespace kv
