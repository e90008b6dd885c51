// Read pacing: whether the live source may be read in this pass of the event loop, and when
// the read after it is due (the source reader's nextRead, which also tells the client writer to
// yield). Asked by the live sequence's read interest in st_streaming, st_waitforpmt,
// st_startstreaming.
#pragma once

#include <cstdint>

#include "buffer/source_reader.h"
#include "buffer/stream_state.h"

namespace kv {

// The longest spacing between two paced reads.
inline constexpr std::int32_t kMaxReadSpacingUsec = 100000;

// Microseconds from now until the reader's nextRead, from one reading of the clock: 0 or less
// once the read is due. Saturated, so a deadline more than 2048 s off keeps its sign.
std::int32_t usecUntilReadDue(const SourceReader& reader);
// Whether the source may be read in this pass, in `state`, with `usecUntilDue` left: once it is due, and
// always outside st_streaming. Otherwise the caller waits in select for the time left.
bool readDue(std::int32_t usecUntilDue, StreamState state);
// A read has been admitted: the next one is due a spacing after the last read, the spacing
// being the time in which about 48828 bytes arrive at the reader's rate, or while there is no
// estimate the time that was left (`usecUntilDue`), held to 0..kMaxReadSpacingUsec. After a
// read that brought no data the spacing is the longest, so a source that is readable without
// data cannot make the loop spin.
void scheduleNextRead(SourceReader& reader, std::int32_t usecUntilDue);

}  // namespace kv
