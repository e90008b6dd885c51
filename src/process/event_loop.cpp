#include "process/event_loop.h"

#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "buffer/client_writer.h"
#include "buffer/ring.h"
#include "buffer/source_reader.h"
#include "config/config.h"
#include "config/log.h"
#include "http/request.h"
#include "process/live_sequence.h"
#include "process/shutdown.h"
#include "service/demux_entry.h"
#include "state/state.h"

namespace kv {
namespace {

constexpr int kClientFd = 1;
// In st_streaming the client is written to only once this much waits in the ring.
constexpr int kStreamingWriteThreshold = 20000;

int highestWatched = -1;

bool readInterestState(StreamState state) {
  // A fast zap reads the new service's PMT during the after-zap delay.
  const bool fastZapWait = state == st_waitafterzap && sourceMode() == SourceMode::live && config().fastzap > 0;
  return state == st_streaming || state == st_waitforpmt || state == st_startstreaming || fastZapWait;
}

void addReadInterest(fd_set& readSet) {
  if (sourceMode() == SourceMode::live) {
    if (sourceFd() != -1 && !demuxEntries().empty()) liveReadInterest(readSet);
    return;
  }
  if (config().logreadspeed == 2) logMessage("buffer left %d\n", config().buffersize - ringFill());
  if (!sourceAtEnd() && fileReadWanted()) {
    watchDescriptor(readSet, sourceFd());
  } else if (const std::int64_t wait = usecUntilGrowthCheck(); wait > 0) {
    armSelectTimeout(wait / 1000000, wait % 1000000);
  }
}

void addWriteInterest(fd_set& writeSet) {
  int fill = ringFill();
  if (streamState() == st_streaming) {
    // At the end of a recording the last bytes go out whatever their number.
    bool flushing = sourceMode() == SourceMode::file && (sourceAtEnd() || waitingForGrowth());
    if (fill > kStreamingWriteThreshold || (flushing && fill > 0) || (promptBytes() > 0 && fill > 0)) {
      watchDescriptor(writeSet, kClientFd);
    }
    return;
  }
  logMessage("nonstream len = %d\n", fill);
  if (fill > 0) watchDescriptor(writeSet, kClientFd);
}

void handleTimeout() {
  if (config().logreadspeed > 2) logMessage("timeout\n");
  clearSelectTimeout();
  liveTimeout();
}

void dispatch(const fd_set& readSet, const fd_set& writeSet) {
  liveDispatch(readSet);
  if (FD_ISSET(kClientFd, &writeSet)) writeClient();
  int source = sourceFd();
  if (source >= 0 && source < FD_SETSIZE && FD_ISSET(source, &readSet)) {
    lapPsiRefresh();
    readSource();
    remapReadPackets();
  }
  if (sourceMode() == SourceMode::file && sourceAtEnd() && ringFill() == 0) requestQuit();
}

}  // namespace

void watchDescriptor(fd_set& set, int fd) {
  if (fd < 0 || fd >= FD_SETSIZE) return;
  FD_SET(fd, &set);
  highestWatched = std::max(highestWatched, fd);
}

int runEventLoop() {
  fd_set readSet;
  fd_set writeSet;
  while (!quitRequested()) {
    FD_ZERO(&readSet);
    FD_ZERO(&writeSet);
    if (capmtFd() != -1) watchDescriptor(readSet, capmtFd());
    if (readInterestState(streamState())) addReadInterest(readSet);
    addWriteInterest(writeSet);
    logFlush();
    int ready = select(highestWatched + 1, &readSet, &writeSet, nullptr, selectTimeout());
    if (ready < 0) {
      logMessage("select = %x %d\n", static_cast<unsigned>(ready), ready);
      logFlush();
      break;
    }
    if (ready == 0) {
      handleTimeout();
    } else {
      dispatch(readSet, writeSet);
    }
  }
  logMessage("EXIT\n");
  logFlush();
  cleanup();
  // What the client sent after its request line was never read; a signal means end now.
  closeClient(signalCaught() ? std::chrono::milliseconds{0} : kClientCloseWait);
  return 0;
}

}  // namespace kv
