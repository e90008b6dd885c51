// The live stream sequence's four points in the event loop: the read interest, the first
// step of the dispatch, the timeout action of the waiting states, and the PSI at the front
// of every new lap of the ring (run by the loop just before each source read). Together they
// take a zap from the CA PMT message through the after-zap delay and the PMT to streaming.
// With `psiinterval` the PSI also goes in before a read once that long has passed since the last.
#pragma once

#include <sys/select.h>

namespace kv {

// Only in st_streaming, st_waitforpmt and st_startstreaming, with the source open and demux
// entries made: the paced source read and the open section filters.
void liveReadInterest(fd_set& readSet);
void liveDispatch(const fd_set& readSet);
void liveTimeout();
void lapPsiRefresh();
// Right after each source read: with stable PIDs, the packets just read go to their output PIDs.
void remapReadPackets();

}  // namespace kv
