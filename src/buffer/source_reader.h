// The source reader: one read from the source (DVR device or recording) into the ring each
// time the event loop finds the source readable, and the input rate the pacing follows.
// In file mode it also tells the loop when to read and when the recording has ended.
#pragma once

#include <cstdint>

#include "buffer/time_value.h"

namespace kv {

inline constexpr std::int32_t kSourceReadSize = 94000;
// Reads near the physical end take whole groups of four packets.
inline constexpr std::int32_t kSourceReadAlign = 752;

// In live mode a read that fails otherwise than for a passing condition (nothing there,
// interrupted, EOVERFLOW), or reads 0 bytes, is logged with its error; five in a row end the
// stream.
void readSource();

// Live mode, at a zap: makes the source non-blocking (its flags become O_NONBLOCK alone) and
// reads and discards what it holds, into ring memory that holds no unsent data, until a read
// returns 0 or fails. Bounded, so a source that never runs dry cannot hold the loop.
void drainSource();

// File mode: true while the recording has more to give and enough of the ring is free (more
// than 200000 bytes, or half the ring when that is smaller).
bool fileReadWanted();
// File mode, for a byte range: no more than `count` bytes are read; the recording then counts
// as ended. Without a call every byte to the end of the file is read.
void setFileByteLimit(std::int64_t count);
// File mode: a read returned 0 bytes; the rest of the ring is to be written out, then the end.
bool sourceAtEnd();
// File mode: how many of `wanted` bytes the next transfer of the recording may take (no more
// than a byte range has left).
std::int32_t fileTransferLimit(std::int32_t wanted);
// File mode: `count` bytes of the recording went to the client without the ring (0: none were
// left). Counted as a read is: the byte range, a followed recording's growth, the end, the rate.
void noteRecordingSent(std::int32_t count);

// File mode, a whole recording (no byte range): at its end, when it has grown in the last 2 s,
// it is read on as it grows, until it has not grown for `seconds`. 0 (the default) ends it at
// its first end.
void setFollowGrowth(std::int32_t seconds);
// Whether the file behind `fd` was written to within the last 2 s (its modification time, by
// the wall clock).
bool recordingGrewRecently(int fd);
// While a followed recording waits to grow: microseconds until it is read again (0 when it is
// not waiting). The loop does not watch the source meanwhile: a regular file is always readable.
std::int64_t usecUntilGrowthCheck();
// A followed recording waits at its end for now: what the ring holds goes out whatever its size.
bool waitingForGrowth();

// Bytes delivered by the last call's read (0 when it failed).
std::int32_t bytesRead();
// Reads in a row, up to the last, that brought no data (failed, or read 0 bytes).
std::int32_t readsWithoutDataInARow();
// Estimated input rate in bytes per Ms1024 (KiB per second); 0 until the first estimate.
std::int32_t readRate();
void setReadRate(std::int32_t rate);
// When the last read in st_streaming happened (start-up sets the start time); the pacing
// counts the next read's deadline from it.
TimeValue lastreadTimestamp();
void setLastreadTimestamp(TimeValue t);
// Smoothed read speed, same unit, for the log only.
std::int32_t readSpeed();
// The rate after one more sample: a rise overshoots by the size of the step, a fall goes a
// third of the way.
std::int32_t updatedReadRate(std::int32_t rate, std::int32_t sample);

// Back to the start values (tests use it between cases).
void resetSourceReader();

}  // namespace kv
