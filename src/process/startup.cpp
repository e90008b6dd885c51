#include "process/startup.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

#include "buffer/ring.h"
#include "buffer/source_reader.h"
#include "buffer/time_value.h"
#include "config/config.h"
#include "config/log.h"
#include "config/runtime_folder.h"
#include "config/unix_socket.h"
#include "http/answer.h"
#include "http/request.h"
#include "psi/audio_preference.h"
#include "process/apply_request.h"
#include "process/event_loop.h"
#include "process/handover.h"
#include "process/instance_mark.h"
#include "process/live_session.h"
#include "process/shutdown.h"
#include "process/stream_slots.h"
#include "process/viewer_request.h"
#include "process/viewer_stream.h"
#include "state/state.h"
#include "service/extra_pids.h"

namespace kv {
namespace {

constexpr const char* kDvrDevice = "/dev/dvb/card0/dvr1";
constexpr int kConnectAttempts = 5;
constexpr int kClientFd = 1;
constexpr int kExitCannotReachCaDaemon = 255;
constexpr long kDvrRetryStepNs = 10'000'000;

void setNice(int value) { setpriority(PRIO_PROCESS, 0, value); }

// The configuration's part of the connection's settings, before the URL's keys.
void takeConfiguredSettings(ConnectionSettings& connection) {
  const Config& settings = config();
  connection.audioPriority = splitPriorityList(settings.audiochannelspriority.data());
  connection.stablePids = settings.stablepids > 0;
  connection.movingPids = settings.stablepids == kMovingPidsValue;
  for (int i = 0; i < settings.extrapidCount; ++i) {
    appendExtraPid(connection.extraPids, ExtraPidKind::other, settings.extrapids[static_cast<std::size_t>(i)]);
  }
  for (int i = 0; i < settings.extrapidsIgnored; ++i) {
    logMessage("extrapid line ignored, no more than %d extra pids\n", kExtraPidSlots);
  }
}

enum class CaConnection { connected, gaveUp, socketFailed, unreachable };

// A local user may bind the CA daemon's socket path while the daemon is down and announce any
// service to every stream: only a socket of root's or of this user's is listened to.
bool caDaemonTrusted(int fd, const char* socketPath) {
  const std::optional<ucred> peer = unixPeer(fd);
  if (!peer) {
    logMessage("capmt socket %s refused: its owner cannot be told (%s)\n", socketPath, std::strerror(errno));
    return false;
  }
  if (peer->uid == 0 || peer->uid == geteuid()) return true;
  logMessage("capmt socket %s refused: served by uid %u, neither root nor this user\n", socketPath,
             static_cast<unsigned>(peer->uid));
  return false;
}

CaConnection connectCaDaemon() {
  if (quitRequested()) return CaConnection::gaveUp;
  const char* socketPath = config().pmtsocket.data();
  for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
    logMessage("connecting to capmt\n");
    logFlush();
    if (capmtFd() != -1) {
      close(capmtFd());
      setCapmtFd(-1);
    }
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) {
      logMessage("cannot make a socket for capmt: %s\n", std::strerror(errno));
      return CaConnection::socketFailed;
    }
    setCapmtFd(fd);
    // A path too long for a socket address is refused (ENAMETOOLONG), not shortened into another one's.
    if (connectUnix(fd, socketPath) != 0) {
      logMessage("error reading capmt from %s: %s\n", socketPath, std::strerror(errno));
    } else if (caDaemonTrusted(fd, socketPath)) {
      return CaConnection::connected;
    }
    sleep(1);
    if (quitRequested()) return CaConnection::gaveUp;
  }
  logMessage("EXIT could not connect to %s\n", socketPath);
  return CaConnection::unreachable;
}

void setBlocking(int fd, bool blocking) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (fcntl(fd, F_SETFL, flags) < 0) std::perror("set (non) blocking failed");
}

using Clock = std::chrono::steady_clock;

// An older instance lets go of the DVR as it handles its SIGTERM; until then the device is busy.
int openDvr(Clock::time_point deadline) {
  const char* path = rootedPath(kDvrDevice);
  const timespec step{0, kDvrRetryStepNs};
  while (true) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) return fd;
    const int error = errno;
    if (error != EBUSY || signalCaught() || Clock::now() >= deadline) {
      logMessage("cannot open %s: %s\n", path, std::strerror(error));
      return -1;
    }
    nanosleep(&step, nullptr);
  }
}

// A request that does not stream, or a stream that cannot be had: the answer is all.
int endWithAnswer(Answer answer, std::string_view modeWord, const char* headerLines = "",
                  std::span<const char> body = {}) {
  sendAnswer(answer, modeWord, headerLines, body);
  if (exitStatusOf(answer) == 0) logMessage("EXIT\n");
  cleanup();
  closeClient(signalCaught() ? std::chrono::milliseconds{0} : kClientCloseWait);
  return exitStatusOf(answer);
}

// Several streams at once: each holds one of the slots while it streams, whichever process
// it runs in. False, with the line, when none is free or the slots cannot be counted.
// Every slot taken: a recording whose client has long taken nothing gives its slot up; an
// active stream is never ended for a newcomer.
bool takeSlotForStream(StreamSlots& slots, int runtimeFolder, SourceMode mode) {
  const Config& settings = config();
  if (!openStreamSlots(slots, runtimeFolder)) return false;
  const Clock::time_point deadline = Clock::now() + kLetGoWait;
  std::optional<int> slot = takeStreamSlot(slots, settings.maxviewers);
  for (int ended = 0; !slot && ended < settings.maxviewers && endIdlestHolder(slots, settings.maxviewers, deadline); ++ended) {
    slot = takeStreamSlot(slots, settings.maxviewers);
  }
  if (!slot) {
    logMessage("request refused: all %d stream slots are taken\n", settings.maxviewers);
    return false;
  }
  InstanceAge own{};
  if (mode == SourceMode::file && ownAge(own)) recordSlotHolder(slots, *slot, own);
  return true;
}

// Whether the stream may be had: with one stream at a time it is taken over from every older
// instance; with several, a recording ends nobody and a live request only the older live
// stream, and each then needs a free slot.
bool mayStream(char* modeArgument, SourceMode mode, Clock::time_point deadline, StreamSlots& slots,
               int runtimeFolder) {
  if (config().maxviewers <= 1) return takeOverStream(modeArgument, deadline) == HandOver::done;
  if (mode == SourceMode::live && takeOverStream(modeArgument, deadline, TakeOver::liveOnly) != HandOver::done) {
    return false;
  }
  return takeSlotForStream(slots, runtimeFolder, mode);
}

// The running stream had no room for one more viewer: when a recording that has long taken
// nothing holds a slot, it gives the slot up and the client is offered again.
bool endIdleRecording(int runtimeFolder) {
  StreamSlots slots;
  if (!openStreamSlots(slots, runtimeFolder)) return false;
  const bool ended = endIdlestHolder(slots, config().maxviewers, Clock::now() + kLetGoWait);
  closeStreamSlots(slots);
  return ended;
}

// Several viewers: the client goes to the running live stream when there is one; otherwise this
// process claims the viewers' socket and takes the stream. Claiming before taking the stream
// over lets two first requests at once both be served: the one that binds second hands its
// client to the first instead of ending it. Returns the exit status of an early end, or -1 to
// go on (and take the stream, sharing it when the socket is ours).
int shareOrClaim(const Request& request, char* modeArgument, ViewerShare& share, int runtimeFolder) {
  constexpr int kClaimAttempts = 4;
  const std::string_view modeWord{modeArgument + 1};
  const ViewerSocket place = viewerSocketIn(runtimeFolder);
  markHandingOff(modeArgument);
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    const Offer offer = offerViewer(place, request.liveKeys, kClientFd);
    switch (offer) {
      case Offer::taken:
        // The connection is the running stream's now: not a byte more from here, no close.
        logMessage("handed to the running stream\n");
        logMessage("EXIT\n");
        cleanup();
        return 0;
      case Offer::full:
        if (endIdleRecording(runtimeFolder)) continue;
        logMessage("the running stream has %d viewers, no room\n", config().maxviewers);
        return endWithAnswer(Answer::serviceUnavailable, modeWord);
      case Offer::failed:
        return endWithAnswer(Answer::serviceUnavailable, modeWord);
      case Offer::noStream:
      case Offer::refused:
        break;
    }
    switch (claimViewerSocket(share, place, offer == Offer::refused)) {
      case Claim::claimed:
      case Claim::failed:
        return -1;
      case Claim::rival:
        break;
    }
  }
  logMessage("no running stream took the client and the viewer socket stayed taken\n");
  return endWithAnswer(Answer::serviceUnavailable, modeWord);
}

// The request streams: the stream is taken over from older instances, the source is had,
// and only then the answer goes out (live, once the box names a service: the event loop sends
// it), so that a failure is answered as one. Returns the exit status of an early end, or -1 to
// go on.
int takeStream(const Request& request, char* modeArgument, SourceMode mode, LiveSession& session,
               StreamSlots& slots, ViewerShare& share, HeldAnswer& held) {
  const std::string_view modeWord{modeArgument + 1};
  // Several streams: their slots and the viewers' socket are in the runtime folder, held open
  // as long as the process runs.
  int runtimeFolder = -1;
  if (config().maxviewers > 1) {
    runtimeFolder = openRuntimeFolder();
    if (runtimeFolder < 0) return endWithAnswer(Answer::serviceUnavailable, modeWord);
  }
  if (mode == SourceMode::live && config().maxviewers > 1) {
    if (const int status = shareOrClaim(request, modeArgument, share, runtimeFolder); status >= 0) return status;
  }
  const Clock::time_point deadline = Clock::now() + kLetGoWait;
  if (!mayStream(modeArgument, mode, deadline, slots, runtimeFolder)) {
    return endWithAnswer(Answer::serviceUnavailable, modeWord);
  }
  if (mode == SourceMode::live) {
    const int fd = openDvr(deadline);
    if (fd < 0) return endWithAnswer(Answer::serviceUnavailable, modeWord);
    setSourceFd(fd);
    const int flags = fcntl(fd, F_GETFL);
    logMessage((flags & O_NONBLOCK) != 0 ? "dvr O_NONBLOCK %d\n" : "dvr O_BLOCK %d\n", flags);
  }
  // Told to stop on the way: a newer request takes the stream.
  if (signalCaught()) return endWithAnswer(Answer::serviceUnavailable, modeWord);
  if (mode == SourceMode::file) {
    sendAnswer(request.answer, modeWord, request.headerLines.data());
    setState(session, st_streaming);
    return -1;
  }
  switch (connectCaDaemon()) {
    case CaConnection::socketFailed:
      return endWithAnswer(Answer::serviceUnavailable, modeWord);
    case CaConnection::unreachable:
      endWithAnswer(Answer::serviceUnavailable, modeWord);
      return kExitCannotReachCaDaemon;
    case CaConnection::connected:
    case CaConnection::gaveUp:
      break;
  }
  held = HeldAnswer{true, request.answer, modeWord, request.headerLines.data()};
  enterWaitForCapmt(session, Clock::now());
  return -1;
}

}  // namespace

int runProcess(int argc, char** argv) {
  // The first paced read is due at once.
  const TimeValue startTime = monotonicNow();
  StreamIo io;
  for (std::size_t i = 1; i < io.writers.size(); ++i) io.writers[i].fd = -1;
  io.reader.lastRead = startTime;
  io.reader.nextRead = startTime;
  installSignalHandlers();
  // Nothing may go to standard output before the answer: it is the client's socket.
  Config loaded = builtInConfig();
  const ConfigErrors configErrors = loadConfig(loaded);
  setConfig(loaded);
  const Config& settings = config();
  logOpen(settings.logfile.data(), settings.logmaxsize);
  logMessage(" Log opened (bufsize=%d)\n", settings.buffersize);
  logConfigErrors(configErrors);
  logFlush();
  setNice(settings.defaultpriority);

  if (argc <= 1) {
    // Started by hand: the streams of older instances end, as ever.
    endOlderInstances(Clock::now() + kLetGoWait);
    std::printf("logfile=%s\n", settings.logfile.data());
    std::printf("audiochannelspriority=%s\n", settings.audiochannelspriority.data());
    std::printf("no arguments\n");
    return 1;
  }
  const SourceMode mode = argv[1][0] == '-' ? sourceModeOfWord(argv[1] + 1) : SourceMode::none;
  if (mode == SourceMode::none) return 1;
  io.reader.mode = mode;

  if (!ringAllocate(io.ring, settings.buffersize)) {
    logMessage("cannot allocate the ring of %d bytes\n", settings.buffersize);
    std::perror("malloc");
    cleanup();
    return 1;
  }
  ringAttachReader(io.ring, io.writers[0].unsent);
  LiveSession session;
  if (mode == SourceMode::live) holdDemuxTable(session.demux);
  takeConfiguredSettings(session.settings);
  // Nothing is answered before the request is known to stream and the stream is ours: a HEAD,
  // a refused request or a client that leaves ends nobody's stream.
  const Request request = readRequest(ringMemory(io.ring), mode);
  applyRequest(request, session.settings, io.reader);
  if (!request.streams) return endWithAnswer(request.answer, argv[1] + 1, request.headerLines.data(), request.body);
  ViewerShare share;
  if (int status = takeStream(request, argv[1], mode, session, io.slots, share, io.answer); status >= 0) return status;
  ringReset(io.ring);
  setClientSocketOptions(kClientFd);
  setBlocking(sourceFd(), false);
  if (share.listenFd >= 0) startSharing(share, request.liveKeys, io.writers, io.slots);
  logMessage("enter loop\n");
  logFlush();
  return runEventLoop(session, io, share);
}

}  // namespace kv
