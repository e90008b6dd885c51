// The live stream sequence's four points in the event loop: the read interest, the first
// step of the dispatch, the timeout action of the waiting states, and the PSI at the front
// of every new lap of the ring (run by the loop just before each source read).
#pragma once

#include <sys/select.h>

namespace kv {

void liveReadInterest(fd_set& readSet);
void liveDispatch(const fd_set& readSet);
void liveTimeout();
void lapPsiRefresh();

}  // namespace kv
