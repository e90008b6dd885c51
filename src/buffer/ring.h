// The transport stream ring between the source and the client: its memory (allocated once at
// start-up, also holding the request line and the scratch reads of a zap) and its pointers.
// The source reader and the live sequence fill it, the client writer empties it.
#pragma once

#include <cstdint>
#include <span>

namespace kv {

// A lap ends as soon as a write ends within this many bytes of the physical end.
inline constexpr std::int32_t kLapEndZone = 20000;
// In live mode every lap holds whole transport stream packets from start on.
inline constexpr std::int32_t kTsPacketBytes = 188;

// Unsent data is [readptr, writeptr), or [readptr, wrapEnd) then [start, writeptr) once
// writeptr is behind readptr; readptr == writeptr means empty. Only this module moves a
// pointer: writeptr through ringAdvanceWrite, which keeps readptr within [start, wrapEnd] and
// writeptr at most start + size - kLapEndZone; readptr through ringAdvanceRead and the
// overflow rule of ringAdvanceWrite.
//
// The client must only ever receive whole packets. When unsent data is dropped (the overflow
// rule, or emptying the ring at a zap) while the client is in the middle of a packet (readptr
// not on a packet boundary from start), the rest of that packet is kept aside and goes out
// before anything else: the measures count it, ringReadSpan hands it out first.
struct TsRing {
  std::uint8_t* start = nullptr;
  std::int32_t size = 0;
  std::uint8_t* wrapEnd = nullptr;
  std::uint8_t* readptr = nullptr;
  std::uint8_t* writeptr = nullptr;
};

const TsRing& tsRing();

// Allocates `size` bytes (freeing any earlier memory) and resets the pointers; false when the
// memory cannot be had or `size` is below the configuration's minimum.
bool ringAllocate(std::int32_t size);
// Frees the memory; harmless when there is none.
void ringRelease();
// The whole memory; empty while none is allocated.
std::span<std::uint8_t> ringMemory();
// Set-up: empty, and the lap ends at the physical end.
void ringReset();
// Empties the ring after a zap; the lap end stays where the last lap left it. The rest of a
// packet the client is in the middle of stays to be sent.
void ringClear();
// Puts the pointers at these offsets from start (tests set up a ring state with it); false,
// changing nothing, when the placement breaks the invariant above or no memory is allocated.
bool ringPlace(std::int32_t readOffset, std::int32_t writeOffset, std::int32_t wrapEndOffset);

// Bytes that can be sent without wrapping: the rest of a dropped packet kept aside, then
// from readptr on.
std::int32_t ringContiguous();
// All unsent bytes, the rest of a dropped packet included.
std::int32_t ringFill();
// What goes out next without wrapping: the rest of a dropped packet while there is one, else
// the unsent bytes from readptr on.
std::span<const std::uint8_t> ringReadSpan();
// Takes `count` sent bytes of ringReadSpan out of the ring; readptr goes back to start once it
// reaches the lap end. True when it did.
bool ringAdvanceRead(std::int32_t count);

// Where new data goes: from writeptr to the physical end (at least kLapEndZone bytes). When
// readptr lies in it in the middle of a packet, the rest of that packet is copied aside first,
// so that a write over it can still hand it out whole.
std::span<std::uint8_t> ringWriteSpace();
// The longest run of memory that holds no unsent byte: from writeptr to the physical end, or
// up to readptr while writeptr is behind it. Scratch reads go there without moving a pointer.
std::span<std::uint8_t> ringFreeSpace();
// How many bytes written at writeptr ringAdvanceWrite takes without dropping unsent data: up
// to the byte before readptr, and never so far that the lap ends while readptr waits at start
// or before unsent data of the previous lap. A reader that must lose nothing (a recording)
// asks no more than this.
std::int32_t ringRoomWithoutOverflow();
// Takes `count` bytes written at writeptr into the ring. A block ending within the last
// kLapEndZone bytes ends the lap and writeptr goes back to start. When the block reaches
// unsent data ("buffer overflow\n"), the older data is dropped and readptr moves to the
// block's first byte. True when writeptr wrapped.
bool ringAdvanceWrite(std::int32_t count);

}  // namespace kv
