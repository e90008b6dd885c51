#include "process/shutdown.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>

#include "config/log.h"
#include "process/instance_mark.h"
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

// The viewers' socket with its folder, its name there and the file's identity once bound.
volatile std::sig_atomic_t viewerSocketFd = -1;
int viewerFolderFd = -1;
const char* viewerSocketName = "";
dev_t viewerSocketDevice = 0;
ino_t viewerSocketInode = 0;

// The live session's filters; none in file mode and once cleanup has destroyed them.
std::atomic<DemuxTable*> heldDemux{nullptr};
static_assert(std::atomic<DemuxTable*>::is_always_lock_free, "read by the signal handler");

// Only async-signal-safe work here: flags and close(). The log line and the release of
// memory follow on the main path (cleanup, and the ring's owner after it), so nothing the
// handler interrupts (a log write, the client writer looking at the ring) finds its memory gone.
void closeStreamDescriptors() {
  if (DemuxTable* demux = heldDemux.load()) closeDemuxDescriptors(*demux);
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
  releaseViewerSocket();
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

void holdViewerSocket(int fd, int folderFd, const char* name) {
  struct stat status{};
  if (fstatat(folderFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) status = {};
  viewerFolderFd = folderFd;
  viewerSocketName = name;
  viewerSocketDevice = status.st_dev;
  viewerSocketInode = status.st_ino;
  viewerSocketFd = fd;
}

void releaseViewerSocket() {
  const int fd = viewerSocketFd;
  if (fd < 0) return;
  viewerSocketFd = -1;
  struct stat status{};
  if (fstatat(viewerFolderFd, viewerSocketName, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      status.st_dev == viewerSocketDevice && status.st_ino == viewerSocketInode) {
    unlinkat(viewerFolderFd, viewerSocketName, 0);
  }
  close(fd);
}

void holdDemuxTable(DemuxTable& table) { heldDemux = &table; }

void cleanup() {
  if (caught != 0 && !sighandlerLogged) {
    sighandlerLogged = true;
    logUnmute();
    for (const EndingSignal& ending : kEndingSignals) {
      if (ending.number == caught) logMessage("caught %s\n", ending.why);
    }
    logMessage("sighandler\n");
  }
  releaseViewerSocket();
  // Last to first, each open filter with its "close pes fd" line.
  if (DemuxTable* demux = heldDemux.exchange(nullptr)) destroyDemuxEntries(*demux);
  closeStreamDescriptors();
  logClose();
}

}  // namespace kv
