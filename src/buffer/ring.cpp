#include "buffer/ring.h"

#include <algorithm>
#include <cstdlib>

#include "config/config.h"
#include "config/log.h"

namespace kv {
namespace {

TsRing ring;

std::uint8_t* physicalEnd() { return ring.start + ring.size; }
std::uint8_t* lapEndLimit() { return physicalEnd() - kLapEndZone; }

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
  ringClear();
}

void ringClear() {
  ring.readptr = ring.start;
  ring.writeptr = ring.start;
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
  return true;
}

std::int32_t ringContiguous() {
  if (ring.writeptr >= ring.readptr) return static_cast<std::int32_t>(ring.writeptr - ring.readptr);
  return static_cast<std::int32_t>(ring.wrapEnd - ring.readptr);
}

std::int32_t ringFill() {
  if (ring.writeptr >= ring.readptr) return static_cast<std::int32_t>(ring.writeptr - ring.readptr);
  return static_cast<std::int32_t>((ring.wrapEnd - ring.readptr) + (ring.writeptr - ring.start));
}

std::span<const std::uint8_t> ringReadSpan() {
  if (ring.start == nullptr) return {};
  return {ring.readptr, static_cast<std::size_t>(ringContiguous())};
}

bool ringAdvanceRead(std::int32_t count) {
  ring.readptr += std::clamp(count, 0, ringContiguous());
  if (ring.readptr < ring.wrapEnd) return false;
  ring.readptr = ring.start;
  return true;
}

std::span<std::uint8_t> ringWriteSpace() {
  if (ring.start == nullptr) return {};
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
    ring.readptr = blockStart;
  }

  if (!wraps) return false;
  if (ring.writeptr > ring.wrapEnd) logMessage("readptr beyond end of buf\n");
  ring.writeptr = ring.start;
  if (config().logreadspeed == 2) logMessage("buffer wrapped around\n");
  return true;
}

}  // namespace kv
