#include "process/event_loop.h"

#include <sys/select.h>

#include <chrono>
#include <optional>

#include "buffer/client_writer.h"
#include "buffer/file_sender.h"
#include "buffer/ring.h"
#include "buffer/source_reader.h"
#include "config/config.h"
#include "config/log.h"
#include "http/answer.h"
#include "process/shutdown.h"
#include "process/watch_sets.h"
#include "state/state.h"

namespace kv {
namespace {

constexpr int kClientFd = 1;
// In st_streaming the client is written to only once this much waits in the ring.
constexpr int kStreamingWriteThreshold = 20000;

// Returns how long select may wait. A recording sent directly waits for the client socket
// alone; through the ring, its reads wait for room.
std::optional<std::chrono::microseconds> watchRecording(WatchSets& sets) {
  if (config().logreadspeed == 2) logMessage("buffer left %d\n", config().buffersize - ringFill());
  if (sendingDirectly()) {
    if (fileSendWanted()) watchDescriptor(sets, sets.write, kClientFd);
  } else if (!sourceAtEnd() && fileReadWanted()) {
    watchDescriptor(sets, sets.read, sourceFd());
    return std::nullopt;
  }
  // A followed recording that waits to grow is read again once its check is due.
  if (const std::int64_t wait = usecUntilGrowthCheck(); wait > 0) return std::chrono::microseconds{wait};
  return std::nullopt;
}

void watchClient(WatchSets& sets) {
  int fill = ringFill();
  if (streamState() == st_streaming) {
    // At the end of a recording the last bytes go out whatever their number.
    bool flushing = sourceMode() == SourceMode::file && (sourceAtEnd() || waitingForGrowth());
    if (fill > kStreamingWriteThreshold || (flushing && fill > 0) || (promptBytes() > 0 && fill > 0)) {
      watchDescriptor(sets, sets.write, kClientFd);
    }
    return;
  }
  logMessage("nonstream len = %d\n", fill);
  if (fill > 0) watchDescriptor(sets, sets.write, kClientFd);
}

timeval toTimeval(std::chrono::microseconds wait) {
  const auto usec = wait.count();
  return {static_cast<time_t>(usec / 1000000), static_cast<suseconds_t>(usec % 1000000)};
}

void dispatch(LiveSession& session, bool live, const WatchSets& ready) {
  if (live) liveDispatch(session, ready);
  if (isReady(ready.write, kClientFd)) {
    if (sendingDirectly()) {
      sendFile();
    } else {
      writeClient();
    }
  }
  if (isReady(ready.read, sourceFd())) {
    if (live) lapStart(session);
    readSource();
    if (live) remapReadPackets(session);
  }
  if (!live && sourceAtEnd() && ringFill() == 0) requestQuit();
}

}  // namespace

int runEventLoop(LiveSession& session) {
  const bool live = sourceMode() == SourceMode::live;
  WatchSets sets;
  while (!quitRequested()) {
    clearWatchSets(sets);
    std::optional<std::chrono::microseconds> wait;
    if (live) {
      wait = liveWatch(session, sets);
    } else {
      wait = watchRecording(sets);
    }
    watchClient(sets);
    logFlush();
    timeval timeout{};
    if (wait) timeout = toTimeval(*wait);
    const int ready = select(sets.highest + 1, &sets.read, &sets.write, nullptr, wait ? &timeout : nullptr);
    if (ready < 0) {
      logMessage("select = %x %d\n", static_cast<unsigned>(ready), ready);
      logFlush();
      break;
    }
    if (ready == 0 && config().logreadspeed > 2) logMessage("timeout\n");
    dispatch(session, live, sets);
  }
  logMessage("EXIT\n");
  logFlush();
  cleanup();
  // What the client sent after its request line was never read; a signal means end now.
  closeClient(signalCaught() ? std::chrono::milliseconds{0} : kClientCloseWait);
  return 0;
}

}  // namespace kv
