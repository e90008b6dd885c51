#include "process/viewer_stream.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "buffer/ring.h"
#include "buffer/time_value.h"
#include "config/config.h"
#include "config/log.h"
#include "config/runtime_folder.h"
#include "http/answer.h"
#include "process/shutdown.h"
#include "state/state.h"

namespace kv {
namespace {

constexpr const char* kLiveModeWord = "ts";
constexpr int kListenBacklog = 16;
// Hand-offs taken on in one pass of the loop: the stream's own work comes first.
constexpr int kHandOffsPerPass = 4;
// What a viewer may send (its header lines, anything) that is taken in and thrown away: while
// it has sent less, its socket is watched for its end; when it is closed, this much more.
constexpr std::size_t kMaxDiscardedInput = 65536;

// A peer may send anything: these lines are bounded.
RepeatedLine refusedLines{"viewer refused", 8};
RepeatedLine keysLines{"viewer keys", 8};

int viewerCount(std::span<const ClientWriter> writers) {
  return static_cast<int>(std::count_if(writers.begin(), writers.end(), [](const ClientWriter& w) { return w.fd >= 0; }));
}

// "viewers 2: #0 1048576 bytes, #3 52640 bytes"
void logViewers(std::span<const ClientWriter> writers) {
  std::array<char, 40 * kMaxRingReaders> text{};
  std::size_t used = 0;
  for (std::size_t i = 0; i < writers.size(); ++i) {
    if (writers[i].fd < 0) continue;
    const int length = std::snprintf(text.data() + used, text.size() - used, "%s#%zu %lld bytes", used == 0 ? "" : ", ", i,
                                     static_cast<long long>(writers[i].bytesSent));
    if (length < 0 || static_cast<std::size_t>(length) >= text.size() - used) break;
    used += static_cast<std::size_t>(length);
  }
  logMessage("viewers %d: %s\n", viewerCount(writers), text.data());
}

bool isSocket(int fd) {
  struct stat status{};
  return fstat(fd, &status) == 0 && S_ISSOCK(status.st_mode);
}

// The same connection handed over twice (a request that gave up waiting and offered it again).
bool alreadyServed(int fd, std::span<const ClientWriter> writers) {
  struct stat handed{};
  if (fstat(fd, &handed) != 0) return false;
  for (const ClientWriter& writer : writers) {
    struct stat served{};
    if (writer.fd >= 0 && fstat(writer.fd, &served) == 0 && served.st_dev == handed.st_dev && served.st_ino == handed.st_ino) {
      return true;
    }
  }
  return false;
}

void closeAll(std::span<const int> fds) {
  for (const int fd : fds) close(fd);
}

void releaseSlot(ViewerShare& share, StreamSlots& slots, std::size_t index) {
  if (share.slotOf[index] >= 0) releaseStreamSlot(slots, share.slotOf[index]);
  share.slotOf[index] = -1;
}

// A free writer, and a stream slot when the slot file is in use.
std::optional<std::size_t> roomForViewer(ViewerShare& share, std::span<const ClientWriter> writers, StreamSlots& slots) {
  if (viewerCount(writers) >= config().maxviewers) return std::nullopt;
  const auto free = std::find_if(writers.begin(), writers.end(), [](const ClientWriter& w) { return w.fd < 0; });
  if (free == writers.end()) return std::nullopt;
  const auto index = static_cast<std::size_t>(free - writers.begin());
  if (slots.fd >= 0) {
    const std::optional<int> slot = takeStreamSlot(slots, config().maxviewers);
    if (!slot) return std::nullopt;
    share.slotOf[index] = *slot;
  }
  return index;
}

void takeOnViewer(ViewerShare& share, LiveSession& session, TsRing& ring, std::span<ClientWriter> writers,
                  StreamSlots& slots, int connection, const ReceivedHandOff& received) {
  const std::span<const int> fds{received.fds.data(), received.fdCount};
  if (!received.handOff || fds.size() != 1 || !isSocket(fds[0])) {
    logRepeated(refusedLines, "viewer refused: a hand-off of %zu descriptors that is not one client socket and its keys\n",
                fds.size());
    closeAll(fds);
    return;
  }
  const int client = fds[0];
  if (alreadyServed(client, writers)) {
    sendReply(connection, HandOffReply::taken);
    close(client);
    return;
  }
  const std::optional<std::size_t> index = roomForViewer(share, writers, slots);
  if (!index) {
    logRepeated(refusedLines, "viewer refused: %d viewers, no room\n", viewerCount(writers));
    sendReply(connection, HandOffReply::full);
    close(client);
    return;
  }
  // Only a request that still waits gets its client served; one that gave up takes the stream.
  if (!sendReply(connection, HandOffReply::taken)) {
    logMessage("viewer hand-off given up before its reply\n");
    releaseSlot(share, slots, *index);
    close(client);
    return;
  }
  setClientSocketOptions(client);
  if (!sendAnswerTo(client, Answer::ok, kLiveModeWord)) {
    releaseSlot(share, slots, *index);
    close(client);
    return;
  }
  ClientWriter& writer = writers[*index];
  writer = ClientWriter{};
  share.inputTaken[*index] = 0;
  writer.fd = client;
  writer.endOnError = false;
  writer.lastProgress = monotonicNow();
  ringAttachReader(ring, writer.unsent);
  viewerJoined(session, ring);
  sendPromptly(writer, ringFill(ring, writer.unsent));
  logMessage("viewer #%zu joined\n", *index);
  logViewers(writers);
  const std::string_view asked = received.handOff->keysText();
  const std::string_view kept = share.keys.keysText();
  if (asked != kept) {
    logRepeated(keysLines, "viewer #%zu asked for \"%.*s\", the stream keeps \"%.*s\"\n", *index,
                static_cast<int>(asked.size()), asked.data(), static_cast<int>(kept.size()), kept.data());
  }
}

// Whether the hand-off on `connection` has been dealt with (taken on or refused): false while
// it has not arrived.
bool handOffDealtWith(ViewerShare& share, LiveSession& session, TsRing& ring, std::span<ClientWriter> writers,
                      StreamSlots& slots, int connection) {
  ReceivedHandOff received;
  if (receiveHandOff(connection, received) == Arrival::notYet) return false;
  takeOnViewer(share, session, ring, writers, slots, connection, received);
  return true;
}

// A connection whose hand-off has not arrived waits in the loop; the oldest gives way to it
// when the table is full (a request that sends nothing has its reply wait, then takes over).
void awaitHandOff(ViewerShare& share, int connection) {
  if (share.pendingCount == share.pending.size()) {
    logRepeated(refusedLines, "viewer refused: no hand-off came on a connection, given up for a newer one\n");
    close(share.pending[0]);
    std::shift_left(share.pending.begin(), share.pending.end(), 1);
    --share.pendingCount;
  }
  share.pending[share.pendingCount++] = connection;
}

// What the client sent after its request line (its header lines) is taken in first: a socket
// closed with unread bytes is reset, and the client would lose what it has not read yet.
void takeUnreadInput(int fd) {
  std::array<char, 4096> discarded{};
  for (std::size_t taken = 0; taken < kMaxDiscardedInput;) {
    const ssize_t got = recv(fd, discarded.data(), discarded.size(), MSG_DONTWAIT);
    if (got <= 0) return;
    taken += static_cast<std::size_t>(got);
  }
}

// The first viewer's connection is fd 0 and fd 1: /dev/null takes their place, so that the
// numbers stay taken and the usual close at the end touches no other viewer's socket.
void closeViewer(ViewerShare& share, TsRing& ring, std::span<ClientWriter> writers, StreamSlots& slots,
                 std::size_t index) {
  ClientWriter& writer = writers[index];
  ringDetachReader(ring, writer.unsent);
  releaseSlot(share, slots, index);
  takeUnreadInput(writer.fd);
  if (writer.fd == 1) {
    const int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nothing >= 0) {
      dup2(nothing, 0);
      dup2(nothing, 1);
      close(nothing);
    }
  } else {
    close(writer.fd);
  }
  writer.fd = -1;
}

std::int64_t usecBetween(TimeValue from, TimeValue to) {
  return (std::int64_t{to.seconds} - from.seconds) * 1000000 + (to.microseconds - from.microseconds);
}

}  // namespace

Claim claimViewerSocket(ViewerShare& share, const ViewerSocket& place, bool staleFileThere) {
  // Refused twice: nobody listens there (a stream that died without its end).
  if (staleFileThere && unlinkat(place.folderFd, kViewerSocketName, 0) == 0) {
    logMessage("stale viewer socket %s/%s removed\n", runtimeFolderPath(), kViewerSocketName);
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    logMessage("viewer socket: %s\n", std::strerror(errno));
    return Claim::failed;
  }
  const mode_t previous = umask(0177);
  const int bound = bindViewerSocket(fd, place);
  const int error = errno;
  umask(previous);
  if (bound != 0) {
    close(fd);
    if (error == EADDRINUSE) return Claim::rival;
    logMessage("cannot bind the viewer socket %s/%s: %s\n", runtimeFolderPath(), kViewerSocketName, std::strerror(error));
    return Claim::failed;
  }
  if (listen(fd, kListenBacklog) != 0) {
    logMessage("cannot listen on the viewer socket %s/%s: %s\n", runtimeFolderPath(), kViewerSocketName, std::strerror(errno));
    unlinkat(place.folderFd, kViewerSocketName, 0);
    close(fd);
    return Claim::failed;
  }
  share.listenFd = fd;
  holdViewerSocket(fd, place.folderFd, kViewerSocketName);
  logMessage("viewers join on %s/%s\n", runtimeFolderPath(), kViewerSocketName);
  return Claim::claimed;
}

void startSharing(ViewerShare& share, std::string_view keys, std::span<ClientWriter> writers, const StreamSlots& slots) {
  std::array<std::uint8_t, kMaxHandOffMessage> message{};
  const std::size_t length = buildHandOff(keys, message);
  share.keys = parseHandOff(std::span(message).first(length)).value_or(HandOff{});
  // A viewer that has gone shows as a failed write, not as a signal that ends every viewer.
  sigset_t pipe{};
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigprocmask(SIG_BLOCK, &pipe, nullptr);
  ClientWriter& first = writers[0];
  first.endOnError = false;
  first.lastProgress = monotonicNow();
  share.slotOf.fill(-1);
  for (int slot = 0; slot < kMaxStreamSlots; ++slot) {
    if (slots.held.test(static_cast<std::size_t>(slot))) share.slotOf[0] = slot;
  }
}

void watchViewers(const ViewerShare& share, std::span<const ClientWriter> writers, WatchSets& sets) {
  if (share.listenFd < 0) return;
  watchDescriptor(sets, sets.read, share.listenFd);
  for (const int connection : std::span(share.pending).first(share.pendingCount)) watchDescriptor(sets, sets.read, connection);
  for (std::size_t i = 0; i < writers.size(); ++i) {
    const bool listening = static_cast<std::size_t>(share.inputTaken[i]) < kMaxDiscardedInput;
    if (writers[i].fd >= 0 && !writers[i].failed && listening) watchDescriptor(sets, sets.read, writers[i].fd);
  }
}

void noticeLeftViewers(ViewerShare& share, std::span<ClientWriter> writers, const WatchSets& ready) {
  if (share.listenFd < 0) return;
  std::array<char, 4096> input{};
  for (std::size_t i = 0; i < writers.size(); ++i) {
    ClientWriter& writer = writers[i];
    if (writer.fd < 0 || writer.failed || !isReady(ready.read, writer.fd)) continue;
    // A player sends nothing more after its request: what comes is thrown away, a bounded
    // amount (then its socket is no longer watched, and only a failed write tells its end).
    const ssize_t got = recv(writer.fd, input.data(), input.size(), MSG_DONTWAIT);
    if (got > 0) {
      share.inputTaken[i] += static_cast<std::int32_t>(got);
    } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
      writer.failed = true;
    }
  }
}

void takeOnViewers(ViewerShare& share, LiveSession& session, TsRing& ring, std::span<ClientWriter> writers,
                   StreamSlots& slots, const WatchSets& ready) {
  if (share.listenFd < 0) return;
  std::size_t kept = 0;
  for (const int connection : std::span(share.pending).first(share.pendingCount)) {
    const bool dealtWith = isReady(ready.read, connection) && !quitRequested() &&
                           handOffDealtWith(share, session, ring, writers, slots, connection);
    if (dealtWith) {
      close(connection);
      continue;
    }
    share.pending[kept++] = connection;
  }
  share.pendingCount = kept;
  if (!isReady(ready.read, share.listenFd)) return;
  for (int taken = 0; taken < kHandOffsPerPass && !quitRequested(); ++taken) {
    const int connection = accept4(share.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) return;
    if (!sameUserPeer(connection)) {
      logRepeated(refusedLines, "viewer refused: the hand-off came from another user\n");
      close(connection);
    } else if (handOffDealtWith(share, session, ring, writers, slots, connection)) {
      close(connection);
    } else {
      awaitHandOff(share, connection);
    }
  }
}

void dropGoneViewers(ViewerShare& share, TsRing& ring, std::span<ClientWriter> writers, StreamSlots& slots) {
  if (share.listenFd < 0) return;
  const TimeValue now = monotonicNow();
  bool anyLeft = false;
  for (std::size_t i = 0; i < writers.size(); ++i) {
    ClientWriter& writer = writers[i];
    if (writer.fd < 0) continue;
    // Only a client whose socket is waited for can stall: a quiet stream stalls nobody. Its
    // last byte counts, not the last time it had none waiting: an overflow that leaves it little
    // to send does not make it any faster.
    const bool stalled = writer.watched &&
                         usecBetween(writer.lastProgress, now) >= std::chrono::microseconds{kViewerStallLimit}.count();
    if (!writer.failed && !stalled) {
      anyLeft = true;
      continue;
    }
    logMessage("viewer #%zu closed: %s after %lld bytes\n", i,
               writer.failed ? "the client has gone" : "it took no byte for 5 s", static_cast<long long>(writer.bytesSent));
    closeViewer(share, ring, writers, slots, i);
    logViewers(writers);
  }
  if (anyLeft) return;
  logMessage("the last viewer has gone => exit\n");
  requestQuit();
}

void logViewersAtZap(ViewerShare& share, const LiveSession& session, std::span<const ClientWriter> writers) {
  if (share.listenFd < 0 || share.zapsLogged == session.zaps) return;
  share.zapsLogged = session.zaps;
  logViewers(writers);
}

void endSharing(ViewerShare& share, TsRing& ring, std::span<ClientWriter> writers, StreamSlots& slots) {
  if (share.listenFd < 0) return;
  releaseViewerSocket();
  share.listenFd = -1;
  for (const int connection : std::span(share.pending).first(share.pendingCount)) close(connection);
  share.pendingCount = 0;
  for (std::size_t i = 0; i < writers.size(); ++i) {
    if (writers[i].fd >= 0 && writers[i].fd != 1) closeViewer(share, ring, writers, slots, i);
  }
}

}  // namespace kv
