/*
 * Keeps one ring of transport stream bytes whole for up to kMaxRingReaders readers, each with its
 * own unsent range. A source first takes ringWriteSpace (which copies aside any packet a readptr
 * sits in the middle of), reads into it, then calls ringAdvanceWrite, which ends laps and drops
 * the unsent data of any reader the block reaches. Each client writer sends ringReadSpan and
 * reports what went out through ringAdvanceRead, so a pending packet rest always goes out before
 * ring bytes. The ring holds only pointers to the readers, so a reader must be detached before it
 * goes away.
 */
#include "buffer/ring.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "config/config.h"
#include "config/log.h"

namespace kv {
namespace {

// ringDetachReader keeps the pointers packed, so the first readerCount entries are never null.
std::span<RingReader* const> attached(const TsRing& ring) { return {ring.readers.data(), ring.readerCount}; }

std::uint8_t* physicalEnd(const TsRing& ring) { return ring.start + ring.size; }
std::uint8_t* lapEndLimit(const TsRing& ring) { return physicalEnd(ring) - kLapEndZone; }

std::int32_t pendingLeft(const RingReader& reader) { return reader.pending.length - reader.pending.sent; }

// With writeptr behind readptr only the rest of the lap is contiguous: wrapEnd 95000, readptr
// 90000 gives 5000, though more waits from start.
std::int32_t contiguousInRing(const TsRing& ring, const RingReader& reader) {
  if (ring.writeptr >= reader.readptr) return static_cast<std::int32_t>(ring.writeptr - reader.readptr);
  return static_cast<std::int32_t>(ring.wrapEnd - reader.readptr);
}

// Unsent bytes from readptr to the end of its packet, when readptr lies inside one.
std::int32_t restOfPacketAtReadptr(const TsRing& ring, const RingReader& reader) {
  if (reader.readptr == ring.writeptr) return 0;
  // Packets lie on 188-byte boundaries counted from start, so readptr at start + 400 is 24 bytes
  // into a packet and 164 bytes of it remain.
  const auto inPacket = static_cast<std::int32_t>((reader.readptr - ring.start) % kTsPacketBytes);
  if (inPacket == 0) return 0;
  // Held to the lap end, so the rest never reaches past wrapEnd.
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
  // An earlier rest still unsent goes out first and is not replaced; with no rest there is nothing
  // to keep.
  if (pendingLeft(reader) > 0 || rest <= 0) return;
  // The guarded copy is used only while it was taken at this very readptr, because the write may
  // already have overwritten those ring bytes.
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

// Room for one reader: behind readptr, up to the byte before it and never past the lap-end limit;
// with readptr at start, short of the limit, since a wrap would bring writeptr onto readptr;
// otherwise up to the physical end.
std::int32_t roomFor(const TsRing& ring, const RingReader& reader) {
  if (ring.writeptr < reader.readptr) {
    return static_cast<std::int32_t>(std::min(reader.readptr - 1, lapEndLimit(ring)) - ring.writeptr);
  }
  if (reader.readptr == ring.start) return static_cast<std::int32_t>(lapEndLimit(ring) - ring.writeptr);
  return static_cast<std::int32_t>(physicalEnd(ring) - ring.writeptr);
}

}  // namespace

TsRing::~TsRing() {
  ringRelease(*this);
  logForgetRepeated(overflowLines);
}

bool ringAllocate(TsRing& ring, std::int32_t size) {
  ringRelease(ring);
  // The release comes first, so a refused size or a failed malloc leaves the ring with no memory.
  if (size < kMinBufferSize) return false;
  auto* memory = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(size)));
  if (memory == nullptr) return false;
  ring.start = memory;
  ring.size = size;
  ringReset(ring);
  return true;
}

void ringRelease(TsRing& ring) {
  std::free(ring.start);
  ring.start = nullptr;
  ring.size = 0;
  ring.wrapEnd = nullptr;
  ring.writeptr = nullptr;
  ring.readers.fill(nullptr);
  ring.readerCount = 0;
}

bool ringAttachReader(TsRing& ring, RingReader& reader) {
  if (ring.readerCount == ring.readers.size()) return false;
  // Starting at writeptr with nothing pending, the reader begins empty.
  resetReader(reader, ring.writeptr);
  ring.readers[ring.readerCount++] = &reader;
  return true;
}

void ringDetachReader(TsRing& ring, RingReader& reader) {
  for (std::size_t i = 0; i < ring.readerCount; ++i) {
    if (ring.readers[i] != &reader) continue;
    // The last pointer fills the gap, so the order of readers changes and ringReadOffset may then
    // report another reader.
    ring.readers[i] = ring.readers[--ring.readerCount];
    ring.readers[ring.readerCount] = nullptr;
    return;
  }
}

std::span<std::uint8_t> ringMemory(const TsRing& ring) {
  if (ring.start == nullptr) return {};
  return {ring.start, static_cast<std::size_t>(ring.size)};
}

void ringReset(TsRing& ring) {
  ring.wrapEnd = physicalEnd(ring);
  ring.writeptr = ring.start;
  for (RingReader* reader : attached(ring)) resetReader(*reader, ring.start);
}

void ringClear(TsRing& ring) {
  for (RingReader* reader : attached(ring)) {
    // Each reader's packet in flight is kept aside before its readptr moves to start; wrapEnd
    // stays where it was.
    keepPacketInFlight(*reader, restOfPacketAtReadptr(ring, *reader));
    reader->readptr = ring.start;
    reader->guardedAt = nullptr;
  }
  ring.writeptr = ring.start;
}

bool ringPlace(TsRing& ring, std::int32_t readOffset, std::int32_t writeOffset, std::int32_t wrapEndOffset) {
  const std::int32_t lapEndOffset = ring.size - kLapEndZone;
  // These checks restate the TsRing invariant: the lap ends within the last kLapEndZone bytes,
  // readptr lies in [0, wrapEnd], writeptr at most at the lap-end limit.
  const bool wrapEndValid = wrapEndOffset > lapEndOffset && wrapEndOffset <= ring.size;
  const bool readValid = readOffset >= 0 && readOffset <= wrapEndOffset;
  const bool writeValid = writeOffset >= 0 && writeOffset <= lapEndOffset;
  if (ring.start == nullptr || !wrapEndValid || !readValid || !writeValid) return false;
  ring.writeptr = ring.start + writeOffset;
  ring.wrapEnd = ring.start + wrapEndOffset;
  for (RingReader* reader : attached(ring)) resetReader(*reader, ring.start + readOffset);
  return true;
}

std::int32_t ringContiguous(const TsRing& ring, const RingReader& reader) {
  return pendingLeft(reader) + contiguousInRing(ring, reader);
}

std::int32_t ringFill(const TsRing& ring, const RingReader& reader) {
  const std::int32_t left = pendingLeft(reader);
  if (ring.writeptr >= reader.readptr) return left + static_cast<std::int32_t>(ring.writeptr - reader.readptr);
  // Wrapped case: with wrapEnd 95000, readptr 90000 and writeptr 3000 from start, the fill is 5000
  // + 3000 = 8000 plus any pending rest.
  return left + static_cast<std::int32_t>((ring.wrapEnd - reader.readptr) + (ring.writeptr - ring.start));
}

std::int32_t ringFill(const TsRing& ring) {
  std::int32_t most = 0;
  for (const RingReader* reader : attached(ring)) most = std::max(most, ringFill(ring, *reader));
  return most;
}

std::int32_t ringReadOffset(const TsRing& ring) {
  if (ring.readerCount == 0 || ring.start == nullptr) return 0;
  return static_cast<std::int32_t>(ring.readers[0]->readptr - ring.start);
}

std::span<const std::uint8_t> ringReadSpan(const TsRing& ring, const RingReader& reader) {
  if (pendingLeft(reader) > 0) {
    return std::span<const std::uint8_t>{reader.pending.bytes}.subspan(static_cast<std::size_t>(reader.pending.sent),
                                                                       static_cast<std::size_t>(pendingLeft(reader)));
  }
  if (ring.start == nullptr || reader.readptr == nullptr) return {};
  return {reader.readptr, static_cast<std::size_t>(contiguousInRing(ring, reader))};
}

bool ringAdvanceRead(const TsRing& ring, RingReader& reader, std::int32_t count) {
  if (pendingLeft(reader) > 0) {
    // Bytes sent from the pending rest never touch readptr, so this never reports a wrap.
    reader.pending.sent += std::clamp(count, 0, pendingLeft(reader));
    return false;
  }
  if (ring.start == nullptr || reader.readptr == nullptr) return false;
  const std::int32_t taken = std::clamp(count, 0, contiguousInRing(ring, reader));
  // Once readptr moves, the guarded copy no longer describes the packet at readptr.
  if (taken > 0) reader.guardedAt = nullptr;
  reader.readptr += taken;
  if (reader.readptr < ring.wrapEnd) return false;
  reader.readptr = ring.start;
  return true;
}

std::span<std::uint8_t> ringWriteSpace(TsRing& ring) {
  if (ring.start == nullptr) return {};
  // A write may reach a readptr only where it lies at or after writeptr.
  for (RingReader* reader : attached(ring)) {
    const std::int32_t rest = restOfPacketAtReadptr(ring, *reader);
    // Only a readptr at or after writeptr can be overwritten; one already guarded at the same
    // place is not copied again.
    if (rest > 0 && reader->readptr >= ring.writeptr && reader->guardedAt != reader->readptr) {
      copyRest(reader->guarded, *reader, rest);
      reader->guardedAt = reader->readptr;
    }
  }
  return {ring.writeptr, static_cast<std::size_t>(physicalEnd(ring) - ring.writeptr)};
}

std::span<std::uint8_t> ringFreeSpace(const TsRing& ring) {
  if (ring.start == nullptr) return {};
  std::uint8_t* end = physicalEnd(ring);
  for (const RingReader* reader : attached(ring)) {
    // A readptr behind writeptr does not limit the space, since its unsent data lies before
    // writeptr.
    if (ring.writeptr < reader->readptr) end = std::min(end, reader->readptr);
  }
  return {ring.writeptr, static_cast<std::size_t>(end - ring.writeptr)};
}

std::int32_t ringRoomWithoutOverflow(const TsRing& ring) {
  if (ring.start == nullptr) return 0;
  std::int32_t room = static_cast<std::int32_t>(physicalEnd(ring) - ring.writeptr);
  for (const RingReader* reader : attached(ring)) room = std::min(room, roomFor(ring, *reader));
  return room;
}

std::int32_t ringRoomBeforeLapEnd(const TsRing& ring) {
  if (ring.start == nullptr) return 0;
  // Something waits at start when writeptr itself is there or any reader's readptr is.
  const bool waitsAtStart =
      ring.writeptr == ring.start ||
      std::ranges::any_of(attached(ring), [&](const RingReader* reader) { return reader->readptr == ring.start; });
  if (!waitsAtStart) return static_cast<std::int32_t>(physicalEnd(ring) - ring.writeptr);
  // Clamped so that it never goes below 0.
  return static_cast<std::int32_t>(std::max(lapEndLimit(ring) - ring.writeptr, std::ptrdiff_t{0}));
}

bool ringAdvanceWrite(TsRing& ring, std::int32_t count) {
  std::uint8_t* const blockStart = ring.writeptr;
  // Measured while the lap end still lies after each readptr's packet.
  std::array<std::int32_t, kMaxRingReaders> restInFlight{};
  // Taken before writeptr moves, because moving the lap end could shorten what
  // restOfPacketAtReadptr would measure.
  for (std::size_t i = 0; i < ring.readerCount; ++i) restInFlight[i] = restOfPacketAtReadptr(ring, *ring.readers[i]);
  ring.writeptr += count;
  // Example: size 1000000 gives a limit of 980000; writeptr 970000 plus 15000 is 985000, so
  // wrapEnd becomes 985000 and the lap ends. A block ending at or past an earlier wrapEnd also
  // ends the lap.
  if (ring.writeptr > lapEndLimit(ring)) ring.wrapEnd = ring.writeptr;
  const bool wraps = ring.writeptr >= ring.wrapEnd;

  // Three ways new data meets a reader's unsent data: it passes readptr; it ends exactly at
  // readptr, directly or through the wrap to start, so that a full ring would read as empty; or
  // the lap end moved before unsent data of the previous lap. The newest block is kept.
  bool overflow = false;
  for (std::size_t i = 0; i < ring.readerCount; ++i) {
    RingReader& reader = *ring.readers[i];
    const bool passesReadptr = reader.readptr > blockStart && reader.readptr < ring.writeptr;
    const bool fillsRing =
        count > 0 && (reader.readptr == ring.writeptr || (wraps && reader.readptr == ring.start));
    const bool strandsReadptr = reader.readptr > ring.wrapEnd;
    if (!passesReadptr && !fillsRing && !strandsReadptr) continue;
    overflow = true;
    keepPacketInFlight(reader, restInFlight[i]);
    // readptr goes to the block's first byte, so after a wrap that reader's unsent data is exactly
    // [blockStart, wrapEnd).
    reader.readptr = blockStart;
    reader.guardedAt = nullptr;
  }
  // Logged once per block, however many readers were dropped, through the repeated-line limiter.
  if (overflow) logRepeated(ring.overflowLines, "buffer overflow\n");

  if (!wraps) return false;
  if (ring.writeptr > ring.wrapEnd) logMessage("readptr beyond end of buf\n");
  ring.writeptr = ring.start;
  if (config().logreadspeed == 2) logMessage("buffer wrapped around\n");
  return true;
}

}  // namespace kv
