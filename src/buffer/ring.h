// The transport stream ring between the source and the client: its memory (allocated once at
// start-up, also holding the request line and the scratch reads of a zap) and its pointers.
// The source reader and the live sequence fill it, the client writer empties it.
#pragma once

#include <cstdint>
#include <span>

namespace kv {

// A lap ends as soon as a write ends within this many bytes of the physical end.
inline constexpr std::int32_t kLapEndZone = 20000;

// Unsent data is [readptr, writeptr), or [readptr, wrapEnd) then [start, writeptr) once
// writeptr is behind readptr; readptr == writeptr means empty. writeptr moves only through
// ringAdvanceWrite, which keeps readptr within [start, wrapEnd] and writeptr at most
// start + size - kLapEndZone.
struct TsRing {
  std::uint8_t* start = nullptr;
  std::int32_t size = 0;
  std::uint8_t* wrapEnd = nullptr;
  std::uint8_t* readptr = nullptr;
  std::uint8_t* writeptr = nullptr;
};

TsRing& tsRing();

// Allocates `size` bytes (freeing any earlier memory) and resets the pointers; false when the
// memory cannot be had or `size` is below the configuration's minimum.
bool ringAllocate(std::int32_t size);
// Frees the memory; harmless when there is none.
void ringRelease();
// The whole memory; empty while none is allocated.
std::span<std::uint8_t> ringMemory();
// Set-up: empty, and the lap ends at the physical end.
void ringReset();
// Empties the ring after a zap; the lap end stays where the last lap left it.
void ringClear();

// Bytes that can be sent from readptr on without wrapping.
std::int32_t ringContiguous();
// All unsent bytes.
std::int32_t ringFill();

// Where new data goes: from writeptr to the physical end (at least kLapEndZone bytes).
std::span<std::uint8_t> ringWriteSpace();
// The longest run of memory that holds no unsent byte: from writeptr to the physical end, or
// up to readptr while writeptr is behind it. Scratch reads go there without moving a pointer.
std::span<std::uint8_t> ringFreeSpace();
// Takes `count` bytes written at writeptr into the ring. A block ending within the last
// kLapEndZone bytes ends the lap and writeptr goes back to start. When the block reaches
// unsent data ("buffer overflow\n"), the older data is dropped and readptr moves to the
// block's first byte. True when writeptr wrapped.
bool ringAdvanceWrite(std::int32_t count);

}  // namespace kv
