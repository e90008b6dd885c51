#include "process/shutdown.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "buffer/ring.h"
#include "config/log.h"
#include "service/demux_entry.h"
#include "state/state.h"

namespace kv {
namespace {

constexpr const char* kProgramName = "kalvinter";
constexpr std::size_t kMaxInstances = 256;
// An older instance is given this long to end and free its devices.
constexpr int kInstanceWaitSteps = 100;
constexpr long kInstanceWaitStepNs = 10'000'000;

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

void sighandler(int, siginfo_t*, void*) {
  int savedErrno = errno;
  caught = 1;
  logMute();
  requestQuit();
  closeStreamDescriptors();
  errno = savedErrno;
}

// A process's command line; its words are separated by NUL bytes, so a text search sees
// the first word only. False for kernel threads and processes that are ending (empty).
bool readCommandLine(pid_t pid, std::array<char, 1024>& text) {
  std::array<char, 32> path{};
  std::snprintf(path.data(), path.size(), "/proc/%d/cmdline", static_cast<int>(pid));
  int fd = open(path.data(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t length = read(fd, text.data(), text.size() - 1);
  close(fd);
  if (length <= 0) return false;
  text[static_cast<std::size_t>(length)] = '\0';
  return true;
}

bool stillRunning(pid_t pid) {
  std::array<char, 1024> text{};
  return readCommandLine(pid, text);
}

void waitUntilGone(std::span<const pid_t> pids) {
  const timespec step{0, kInstanceWaitStepNs};
  for (int attempt = 0; attempt < kInstanceWaitSteps; ++attempt) {
    bool anyRunning = false;
    for (pid_t pid : pids) anyRunning = anyRunning || stillRunning(pid);
    if (!anyRunning) return;
    nanosleep(&step, nullptr);
  }
}

}  // namespace

void installSignalHandlers() {
  struct sigaction action{};
  action.sa_sigaction = sighandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_SIGINFO;
  sigaction(SIGPIPE, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool signalCaught() { return caught != 0; }

void cleanup() {
  if (caught != 0 && !sighandlerLogged) {
    sighandlerLogged = true;
    logUnmute();
    logMessage("sighandler\n");
  }
  // Last to first, each open filter with its "close pes fd" line.
  if (sourceMode() == SourceMode::live) destroyDemuxEntries();
  closeStreamDescriptors();
  ringRelease();
  logClose();
}

std::size_t findProcesses(const char* text, std::span<pid_t> found) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  std::size_t count = 0;
  std::array<char, 1024> commandLine{};
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    pid_t pid = 0;
    for (const char* digit = entry->d_name; *digit >= '0' && *digit <= '9'; ++digit) pid = pid * 10 + (*digit - '0');
    if (!readCommandLine(pid, commandLine)) continue;
    if (std::strstr(commandLine.data(), text) == nullptr) continue;
    if (count == found.size()) break;
    found[count++] = pid;
  }
  closedir(proc);
  return count;
}

void killProcess(pid_t pid) {
  if (pid <= 0) return;
  if (kill(pid, SIGTERM) != 0) kill(pid, SIGKILL);
  // Instances are children of the super-server, not of each other: this returns at once.
  waitpid(pid, nullptr, 0);
}

void killOtherInstances() {
  std::array<pid_t, kMaxInstances> found{};
  std::size_t count = findProcesses(kProgramName, found);
  // The signalled ones are kept at the front of the same list.
  std::size_t killedCount = 0;
  for (pid_t pid : std::span<const pid_t>{found.data(), count}) {
    if (pid == getpid()) continue;
    killProcess(pid);
    logMessage("other instance of kalvinter killed %d\n", static_cast<int>(pid));
    found[killedCount++] = pid;
  }
  logFlush();
  waitUntilGone({found.data(), killedCount});
}

}  // namespace kv
