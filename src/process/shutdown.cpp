#include "process/shutdown.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

#include "buffer/ring.h"
#include "config/log.h"
#include "process/handover.h"
#include "service/demux_entry.h"
#include "state/state.h"

namespace kv {
namespace {

// The signals whose default would end the process without a word: each ends the stream in
// order instead, and the log says which one did.
struct EndingSignal {
  int number;
  const char* why;
};
constexpr std::array<EndingSignal, 6> kEndingSignals = {{
    {SIGPIPE, "SIGPIPE, the client has gone"},
    {SIGTERM, "SIGTERM, told to stop"},
    {SIGHUP, "SIGHUP, hangup"},
    {SIGINT, "SIGINT, interrupted"},
    {SIGUSR1, "SIGUSR1"},
    {SIGUSR2, "SIGUSR2"},
}};

// The first signal caught; later ones change nothing.
volatile std::sig_atomic_t caught = 0;
bool sighandlerLogged = false;

// Only async-signal-safe work here: flags and close(). The log line and the release of
// memory follow on the main path, in cleanup, so nothing the handler interrupts (a log
// write, the client writer looking at the ring) finds its memory gone.
void closeStreamDescriptors() {
  if (sourceMode() == SourceMode::live) closeDemuxDescriptors();
  int fd = capmtFd();
  if (fd != -1) {
    setCapmtFd(-1);
    close(fd);
  }
  fd = sourceFd();
  if (fd != -1) {
    setSourceFd(-1);
    close(fd);
  }
}

void sighandler(int number, siginfo_t*, void*) {
  int savedErrno = errno;
  if (caught == 0) caught = number;
  logMute();
  requestQuit();
  dropHolderMark();
  closeStreamDescriptors();
  errno = savedErrno;
}

}  // namespace

void installSignalHandlers() {
  struct sigaction action{};
  action.sa_sigaction = sighandler;
  // One handler at a time: a second signal waits until the first has closed the descriptors.
  sigemptyset(&action.sa_mask);
  for (const EndingSignal& ending : kEndingSignals) sigaddset(&action.sa_mask, ending.number);
  // The handler stays: with the default back after the first signal, a second SIGTERM (two
  // newer instances, one after the other) would end the process at once, before it has
  // answered or released anything. No SA_RESTART: a wait in progress returns at once.
  action.sa_flags = SA_SIGINFO;
  for (const EndingSignal& ending : kEndingSignals) sigaction(ending.number, &action, nullptr);
}

bool signalCaught() { return caught != 0; }

void cleanup() {
  if (caught != 0 && !sighandlerLogged) {
    sighandlerLogged = true;
    logUnmute();
    for (const EndingSignal& ending : kEndingSignals) {
      if (ending.number == caught) logMessage("caught %s\n", ending.why);
    }
    logMessage("sighandler\n");
  }
  // Last to first, each open filter with its "close pes fd" line.
  if (sourceMode() == SourceMode::live) destroyDemuxEntries();
  closeStreamDescriptors();
  ringRelease();
  logClose();
}

}  // namespace kv
