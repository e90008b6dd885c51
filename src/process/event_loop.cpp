#include "process/event_loop.h"

#include <sys/select.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "buffer/client_writer.h"
#include "buffer/file_sender.h"
#include "buffer/ring.h"
#include "buffer/source_reader.h"
#include "config/config.h"
#include "config/log.h"
#include "http/answer.h"
#include "process/session_psi.h"
#include "process/shutdown.h"
#include "process/stream_status.h"
#include "process/watch_sets.h"
#include "state/state.h"

namespace kv {
namespace {


// Returns how long select may wait. A recording sent directly waits for the client socket
// alone; through the ring, its reads wait for room.
std::optional<std::chrono::microseconds> watchRecording(StreamIo& io, WatchSets& sets) {
  if (config().logreadspeed == 2) logMessage("buffer left %d\n", config().buffersize - ringFill(io.ring));
  if (sendingDirectly(io.sender, io.reader)) {
    if (fileSendWanted(io.reader)) watchDescriptor(sets, sets.write, io.writers[0].fd);
  } else if (!io.reader.atEnd && fileReadWanted(io.reader, io.ring)) {
    watchDescriptor(sets, sets.read, sourceFd());
    return std::nullopt;
  }
  // A followed recording that waits to grow is read again once its check is due.
  if (const std::int64_t wait = usecUntilGrowthCheck(io.reader); wait > 0) return std::chrono::microseconds{wait};
  return std::nullopt;
}

// A client with nothing to send is not watched: select would report its socket at once.
bool wantsToWrite(const StreamIo& io, const ClientWriter& writer, bool streaming) {
  const int fill = ringFill(io.ring, writer.unsent);
  if (!streaming) return fill > 0;
  // At the end of a recording the last bytes go out whatever their number.
  const bool flushing = io.reader.mode == SourceMode::file && (io.reader.atEnd || io.reader.growthWait);
  return fill > kStreamingWriteThreshold || (flushing && fill > 0) || (writer.promptLeft > 0 && fill > 0);
}

void watchClients(const LiveSession& session, StreamIo& io, WatchSets& sets) {
  const bool streaming = session.state == st_streaming;
  if (!streaming) logMessage("nonstream len = %d\n", ringFill(io.ring));
  for (ClientWriter& writer : io.writers) {
    writer.watched = writer.fd >= 0 && wantsToWrite(io, writer, streaming);
    if (writer.watched) watchDescriptor(sets, sets.write, writer.fd);
  }
}

timeval toTimeval(std::chrono::microseconds wait) {
  const auto usec = wait.count();
  return {static_cast<time_t>(usec / 1000000), static_cast<suseconds_t>(usec % 1000000)};
}

std::chrono::microseconds fromTimeval(const timeval& time) {
  return std::chrono::seconds{time.tv_sec} + std::chrono::microseconds{time.tv_usec};
}

// File mode: the 0.5 s that select may wait in all from the loop's entry before it times out,
// once (with `logreadspeed` above 2 the timeout is logged). select writes back what it did not
// wait, so the allowance counts down over the passes, in which it is the limit where the
// pass's own wait is not shorter.
struct EntryTimeout {
  std::chrono::microseconds left{500000};
  bool armed = false;
};

// After a select given `asked` that wrote back `notWaited`.
void countEntryWait(EntryTimeout& entry, std::chrono::microseconds asked, const timeval& notWaited, int ready) {
  if (!entry.armed) return;
  if (ready == 0) {
    entry.armed = false;
    return;
  }
  entry.left = std::max(std::chrono::microseconds{0}, entry.left - (asked - fromTimeval(notWaited)));
}

constexpr int kClientFd = 1;

// The first client's answer goes out once the box has named a service, and a stream that ends
// before (standby, the CA daemon gone, a signal) answers 503. Returns the answer given, if any.
std::optional<Answer> releaseAnswer(HeldAnswer& held, StreamState state, bool ending) {
  if (!held.held || (!ending && (state == st_waitforcapmt || quitRequested()))) return std::nullopt;
  held.held = false;
  const Answer answer = ending ? Answer::serviceUnavailable : held.answer;
  sendAnswerTo(kClientFd, answer, held.modeWord, ending ? "" : held.headerLines);
  return answer;
}

void dispatch(LiveSession& session, StreamIo& io, ViewerShare& share, bool live, const WatchSets& ready) {
  if (live) {
    liveDispatch(session, io.ring, io.writers, ready);
    releaseAnswer(io.answer, session.state, false);
  }
  for (ClientWriter& writer : io.writers) {
    if (writer.fd < 0 || !isReady(ready.write, writer.fd)) continue;
    if (sendingDirectly(io.sender, io.reader)) {
      sendFile(io.sender, io.ring, io.reader, writer);
    } else {
      writeClient(writer, io.ring, io.reader, session.state);
    }
  }
  if (isReady(ready.read, sourceFd())) {
    if (live) lapStart(session, io.ring);
    readSource(io.reader, io.ring, session.state);
    if (live) remapReadPackets(session, io.ring, io.reader.bytesRead);
  }
  if (live) {
    noticeLeftViewers(share, io.writers, ready);
    dropGoneViewers(share, io.ring, io.writers, io.slots);
    takeOnViewers(share, session, io.ring, io.writers, io.slots, ready);
    logViewersAtZap(share, session, io.writers);
  }
  if (!live && io.reader.atEnd && ringFill(io.ring) == 0) requestQuit();
}

}  // namespace

int runEventLoop(LiveSession& session, StreamIo& io, ViewerShare& share) {
  const bool live = io.reader.mode == SourceMode::live;
  WatchSets sets;
  EntryTimeout entry{.armed = !live};
  StatusNote status;
  const bool noteStatus = live && config().web > 0;
  while (!quitRequested()) {
    if (noteStatus) noteStreamStatus(status, session, io.writers);
    clearWatchSets(sets);
    std::optional<std::chrono::microseconds> wait;
    if (live) {
      wait = liveWatch(session, io.reader, sets);
      if (!io.answer.held) watchViewers(share, io.writers, sets);
    } else {
      wait = watchRecording(io, sets);
    }
    watchClients(session, io, sets);
    logFlush();
    if (entry.armed && (!wait || entry.left < *wait)) wait = entry.left;
    timeval timeout{};
    if (wait) timeout = toTimeval(*wait);
    // A recording's client with bytes waiting for it that finds no room has taken none.
    const bool clientWaitedFor = isReady(sets.write, io.writers[0].fd);
    const int ready = select(sets.highest + 1, &sets.read, &sets.write, nullptr, wait ? &timeout : nullptr);
    if (!live && ready >= 0 && (!clientWaitedFor || isReady(sets.write, io.writers[0].fd))) noteClientTook(io.slots);
    if (ready < 0) {
      logMessage("select = %x %d\n", static_cast<unsigned>(ready), ready);
      logFlush();
      break;
    }
    if (wait) countEntryWait(entry, *wait, timeout, ready);
    if (ready == 0 && config().logreadspeed > 2) logMessage("timeout\n");
    dispatch(session, io, share, live, sets);
  }
  const std::optional<Answer> refused = releaseAnswer(io.answer, session.state, true);
  // No request may hand its client to a process that is ending.
  endSharing(share, io.ring, io.writers, io.slots);
  logMessage("EXIT\n");
  logFlush();
  cleanup();
  // The ring's memory goes before the client's close may wait for it.
  ringRelease(io.ring);
  // The stream has ended: its slot is free for the next, while the client is let go.
  closeStreamSlots(io.slots);
  // What the client sent after its request line was never read; a signal means end now.
  closeClient(signalCaught() ? std::chrono::milliseconds{0} : kClientCloseWait);
  return refused ? exitStatusOf(*refused) : 0;
}

}  // namespace kv
