// The source reader: one read from the source (DVR device or recording) into the ring each
// time the event loop finds the source readable, and the input rate the pacing follows.
// In file mode it also tells the loop when to read and when the recording has ended.
#pragma once

#include <cstdint>

#include "buffer/ring.h"
#include "buffer/source_mode.h"
#include "buffer/stream_state.h"
#include "buffer/time_value.h"

namespace kv {

inline constexpr std::int32_t kSourceReadSize = 94000;
// Reads near the physical end take whole groups of four packets.
inline constexpr std::int32_t kSourceReadAlign = 752;

// What the source reader keeps from one read to the next. The event loop holds it for the
// process and passes it to the reader, the pacing, the client writer and the file sender.
struct SourceReader {
  // Start-up sets it before the first read.
  SourceMode mode = SourceMode::none;
  std::int32_t bytesRead = 0;         // by the last read (0 when it failed)
  std::int32_t readsWithoutData = 0;  // in a row, up to the last: failed, or read 0 bytes
  int dvrFailuresInARow = 0;
  // Estimated input rate in bytes per Ms1024 (KiB per second); 0 until the first estimate.
  std::int32_t rate = 0;
  // Smoothed read speed, same unit, for the log only.
  std::int32_t speed = 0;
  // The last read in st_streaming (start-up sets the start time); the pacing counts the next
  // read's deadline from it.
  TimeValue lastRead;
  // When the next paced read is due (the pacing sets it; the client writer yields to it).
  TimeValue nextRead;
  // File mode: the recording has ended (a read returned 0 bytes, a byte range is done, or a
  // read failed); the rest of the ring is to be written out, then the end.
  bool atEnd = false;
  // File mode, a byte range: the bytes still to read; -1 for the whole file.
  std::int64_t fileBytesLeft = -1;
  // File mode, a whole recording: at its end, when it has grown in the last 2 s, it is read on
  // as it grows, until it has not grown for `followSeconds` (0: its first end ends it); when it
  // last grew, and until when the reader waits at its end.
  std::int32_t followSeconds = 0;
  bool following = false;
  TimeValue lastGrowth;
  TimeValue growthCheckDue;
  // A followed recording waits at its end for now: what the ring holds goes out whatever its size.
  bool growthWait = false;
};

// `state` is the stream's at the read: outside st_streaming each read is logged and followed by
// a short pause, and only st_streaming measures the rate. In live mode a read that fails otherwise than for a passing condition (nothing there,
// interrupted, EOVERFLOW), or reads 0 bytes, is logged with its error; five in a row end the
// stream.
void readSource(SourceReader& reader, TsRing& ring, StreamState state);

// Live mode, at a zap: makes the source non-blocking (its flags become O_NONBLOCK alone) and
// reads and discards what it holds, into ring memory that holds no unsent data, until a read
// returns 0 or fails. Bounded, so a source that never runs dry cannot hold the loop.
void drainSource(const TsRing& ring);

// File mode: true while the recording has more to give and enough of the ring is free (more
// than 200000 bytes, or half the ring when that is smaller).
bool fileReadWanted(SourceReader& reader, const TsRing& ring);
// File mode: how many of `wanted` bytes the next transfer of the recording may take (no more
// than a byte range has left).
std::int32_t fileTransferLimit(const SourceReader& reader, std::int32_t wanted);
// File mode: `count` bytes of the recording went to the client without the ring (0: none were
// left). Counted as a read is: the byte range, a followed recording's growth, the end, the rate
// with its speed line (at level 1 only where `lapEnded`, as a read that ends a lap of the ring).
// Returns the Ms1024 units since the previous transfer that the speed figures used.
std::int32_t noteRecordingSent(SourceReader& reader, const TsRing& ring, std::int32_t count, bool lapEnded);

// Whether the file behind `fd` was written to within the last 2 s (its modification time, by
// the wall clock, no more than 2 s either side of now).
bool recordingGrewRecently(int fd);
// While a followed recording waits to grow: microseconds until it is read again (0 when it is
// not waiting, and once the wait is over). The loop does not watch the source meanwhile: a
// regular file is always readable.
std::int64_t usecUntilGrowthCheck(SourceReader& reader);

// The rate after one more sample: a rise overshoots by the size of the step, a fall goes a
// third of the way.
std::int32_t updatedReadRate(std::int32_t rate, std::int32_t sample);

}  // namespace kv
