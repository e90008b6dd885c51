// The transport stream ring between the source and the client: one value with its memory
// (allocated once at start-up, also holding the request line and the scratch reads of a zap),
// its pointers and the readers it keeps whole. Start-up holds it with the stream's other I/O and
// passes it on: the source reader and the live sequence fill it, the client writer empties it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "config/log.h"

namespace kv {

// A lap ends as soon as a write ends within this many bytes of the physical end.
inline constexpr std::int32_t kLapEndZone = 20000;
// In live mode every lap holds whole transport stream packets from start on.
inline constexpr std::int32_t kTsPacketBytes = 188;

// The rest of a packet a reader is in the middle of.
struct PacketRest {
  std::array<std::uint8_t, kTsPacketBytes> bytes{};
  std::int32_t length = 0;
  std::int32_t sent = 0;
};

// One client's place in the ring. The client writer holds it; the ring keeps a pointer to each
// attached reader, so that every write keeps each one whole.
struct RingReader {
  std::uint8_t* readptr = nullptr;
  // Dropped from the ring, to go out before anything else.
  PacketRest pending;
  // Copied when write space was handed out over it, while readptr stays at `guardedAt`.
  PacketRest guarded;
  const std::uint8_t* guardedAt = nullptr;
};

// One reader per client: a live stream goes to at most this many.
inline constexpr int kMaxRingReaders = 16;

// Each reader (a client) has its own unsent data: [readptr, writeptr), or [readptr, wrapEnd)
// then [start, writeptr) once writeptr is behind readptr; readptr == writeptr means empty. Only
// this module moves a pointer: writeptr through ringAdvanceWrite, which keeps every attached
// reader's readptr within [start, wrapEnd] and writeptr at most start + size - kLapEndZone;
// readptr through ringAdvanceRead and the overflow rule of ringAdvanceWrite, which applies to
// each reader alone: new data that reaches one reader's unsent data drops that reader's, and
// nobody else's.
//
// A client must only ever receive whole packets. When unsent data is dropped (the overflow
// rule, or emptying the ring at a zap) while a client is in the middle of a packet (its readptr
// not on a packet boundary from start), the rest of that packet is kept aside in its reader and
// goes out before anything else: the measures count it, ringReadSpan hands it out first.
struct TsRing {
  std::uint8_t* start = nullptr;
  std::int32_t size = 0;
  std::uint8_t* wrapEnd = nullptr;
  std::uint8_t* writeptr = nullptr;
  // The readers every write keeps whole; each lives with its client writer.
  std::array<RingReader*, kMaxRingReaders> readers{};
  std::size_t readerCount = 0;
  // A client that stops reading (a paused player) overflows its data at every read for as long
  // as it stays connected: a few lines tell it, the rest are counted.
  RepeatedLine overflowLines{"buffer overflow", 20};

  TsRing() = default;
  TsRing(const TsRing&) = delete;
  TsRing& operator=(const TsRing&) = delete;
  // Frees the memory; the overflow line leaves the log's list.
  ~TsRing();
};

// Allocates `size` bytes (freeing any earlier memory) and resets the pointers; false when the
// memory cannot be had or `size` is below the configuration's minimum.
bool ringAllocate(TsRing& ring, std::int32_t size);
// Frees the memory and lets go of every reader; harmless when there is none.
void ringRelease(TsRing& ring);
// From now on the reader gets what is written after this moment (it starts empty, at
// writeptr); false when kMaxRingReaders are attached already. The reader must stay where it is
// until it is detached.
bool ringAttachReader(TsRing& ring, RingReader& reader);
void ringDetachReader(TsRing& ring, RingReader& reader);
// The whole memory; empty while none is allocated.
std::span<std::uint8_t> ringMemory(const TsRing& ring);
// Set-up: empty for every reader, and the lap ends at the physical end.
void ringReset(TsRing& ring);
// Empties the ring after a zap; the lap end stays where the last lap left it. The rest of a
// packet a client is in the middle of stays to be sent.
void ringClear(TsRing& ring);
// Puts the pointers at these offsets from start, every reader's readptr at `readOffset` (tests
// set up a ring state with it); false, changing nothing, when the placement breaks the
// invariant above or no memory is allocated.
bool ringPlace(TsRing& ring, std::int32_t readOffset, std::int32_t writeOffset, std::int32_t wrapEndOffset);

// Bytes the reader can be sent without wrapping: the rest of a dropped packet kept aside, then
// from readptr on.
std::int32_t ringContiguous(const TsRing& ring, const RingReader& reader);
// All the reader's unsent bytes, the rest of a dropped packet included.
std::int32_t ringFill(const TsRing& ring, const RingReader& reader);
// The most unsent bytes any attached reader has: how much of the ring is taken.
std::int32_t ringFill(const TsRing& ring);
// The first attached reader's readptr as an offset from start (0 without one), for the log.
std::int32_t ringReadOffset(const TsRing& ring);
// What goes out next to the reader without wrapping: the rest of a dropped packet while there
// is one, else the unsent bytes from readptr on.
std::span<const std::uint8_t> ringReadSpan(const TsRing& ring, const RingReader& reader);
// Takes `count` sent bytes of ringReadSpan out of the reader's unsent data; readptr goes back
// to start once it reaches the lap end. True when it did.
bool ringAdvanceRead(const TsRing& ring, RingReader& reader, std::int32_t count);

// Where new data goes: from writeptr to the physical end (at least kLapEndZone bytes). When a
// reader's readptr lies in it in the middle of a packet, the rest of that packet is copied
// aside first, so that a write over it can still hand it out whole.
std::span<std::uint8_t> ringWriteSpace(TsRing& ring);
// The longest run of memory that holds no unsent byte of any reader: from writeptr to the
// physical end, or up to the nearest readptr ahead of writeptr. Scratch reads go there without
// moving a pointer.
std::span<std::uint8_t> ringFreeSpace(const TsRing& ring);
// How many bytes written at writeptr ringAdvanceWrite takes without dropping any reader's
// unsent data: up to the byte before a readptr, and never so far that the lap ends while a
// readptr waits at start or before unsent data of the previous lap. A source that must lose
// nothing (a recording) asks no more than this.
std::int32_t ringRoomWithoutOverflow(const TsRing& ring);
// How many bytes written at writeptr leave the lap open while unsent data waits at start (a
// readptr there, or writeptr itself): a block that ended the lap then would make that reader's
// full ring read as empty and drop its data, though it may have only a few packets unsent. The
// room to the physical end while nothing waits at start.
std::int32_t ringRoomBeforeLapEnd(const TsRing& ring);
// Takes `count` bytes written at writeptr into the ring. A block ending within the last
// kLapEndZone bytes ends the lap and writeptr goes back to start. When the block reaches a
// reader's unsent data ("buffer overflow\n", once per block), that reader's older data is
// dropped and its readptr moves to the block's first byte. True when writeptr wrapped.
bool ringAdvanceWrite(TsRing& ring, std::int32_t count);

}  // namespace kv
