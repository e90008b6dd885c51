#include "process/live_sequence.h"

#include "config/log.h"
#include "state/state.h"

namespace kv {

// The read interest, the CA PMT dispatch, the waits after a zap and the lap refresh come
// with the demux entries; until then live mode only connects and waits for the CA daemon.
void liveReadInterest(fd_set&) {}

void liveDispatch(const fd_set&) {}

void liveTimeout() {
  if (streamState() == st_waitforcapmt) {
    logMessage("timeout on waitforcapmt, box probably in standby => exit\n");
    logFlush();
    requestQuit();
  }
}

void lapPsiRefresh() {}

}  // namespace kv
