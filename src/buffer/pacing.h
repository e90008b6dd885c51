// Read pacing: whether the live source may be read in this pass of the event loop, and when
// the read after it is due (nextreadTimestamp, which also tells the client writer to yield).
// Called by the live sequence's read interest in st_streaming, st_waitforpmt, st_startstreaming.
#pragma once

#include "buffer/time_value.h"

namespace kv {

// The longest spacing between two paced reads.
inline constexpr std::int32_t kMaxReadSpacingUsec = 100000;

// True: the read is due and the caller adds sourceFd to the read set; the deadline of the next
// read is fixed from the last read and the input rate. False (only in st_streaming): select's
// timeout has been armed to end when the read is due.
bool pacingAdmitsRead();

}  // namespace kv
