#include "process/handover.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>

#include "buffer/source_mode.h"
#include "config/log.h"
#include "process/instance_mark.h"
#include "process/shutdown.h"

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kProgramName = "kalvinter";
constexpr std::size_t kMaxInstances = 256;
constexpr long kGoneCheckStepNs = 10'000'000;
constexpr long kHandlerCheckStepNs = 5'000'000;
// An instance younger than this that does not handle SIGTERM yet is still starting; an older
// one never will (it hangs) and is ended at once.
constexpr std::uint64_t kStartingSeconds = 2;
constexpr std::string_view kSigCgtLabel = "\nSigCgt:";
// Field 22 of /proc/<pid>/stat is the 20th after the bracketed command name.
constexpr int kStartTimeField = 20;

using Text = std::array<char, 1024>;
// A status file holds a line per field, and a long one of the supplementary groups before
// the signal masks.
using StatusText = std::array<char, 4096>;

// Reads a /proc file of this process or another; returns the bytes read (0 when none).
std::size_t readProcFile(pid_t pid, const char* name, std::span<char> text) {
  std::array<char, 48> path{};
  std::snprintf(path.data(), path.size(), "/proc/%d/%s", static_cast<int>(pid), name);
  const int fd = open(path.data(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t length = read(fd, text.data(), text.size() - 1);
  close(fd);
  if (length <= 0) return 0;
  text[static_cast<std::size_t>(length)] = '\0';
  return static_cast<std::size_t>(length);
}

bool ageOf(pid_t pid, InstanceAge& age) {
  Text stat{};
  const std::size_t length = readProcFile(pid, "stat", stat);
  age.pid = pid;
  return length > 0 && startTicksFromStat({stat.data(), length}, age.startTicks);
}

struct Instance {
  pid_t pid = 0;
  bool holdsStream = false;
  bool live = false;
};

// The mode argument as start-up tells the modes apart; the first character may be the holder mark.
bool isLiveArgument(std::string_view argument) {
  return !argument.empty() && (argument[0] == '-' || argument[0] == kHolderMark) &&
         sourceModeOfWord(argument.substr(1)) == SourceMode::live;
}

using ProgramPath = std::array<char, 4096>;

// The program file a process runs, as its /proc/<pid>/exe link names it. A file replaced
// since the process started (an upgrade) is named with " (deleted)" after its path, which is
// dropped: the instance still runs this program. Empty when the link cannot be read (another
// user's process, seen by an unprivileged one).
std::string_view programFileOf(pid_t pid, ProgramPath& path) {
  std::array<char, 48> link{};
  std::snprintf(link.data(), link.size(), "/proc/%d/exe", static_cast<int>(pid));
  const ssize_t length = readlink(link.data(), path.data(), path.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) return {};
  return withoutDeletedMark({path.data(), static_cast<std::size_t>(length)});
}

// Whose process it is: /proc/<pid> belongs to the process's effective user.
bool ownedByThisUser(pid_t pid) {
  std::array<char, 32> folder{};
  std::snprintf(folder.data(), folder.size(), "/proc/%d", static_cast<int>(pid));
  struct stat status{};
  return stat(folder.data(), &status) == 0 && status.st_uid == geteuid();
}

// An instance is a process of this user running this program file whose command line's first
// word contains the program's name. The words are separated by NUL bytes, so a text search
// sees the first word only; kernel threads and processes that are ending have none. Another
// user's process, or another program named like this one, is no instance: it is neither ended
// nor yielded to.
// Fills `commandLine`; returns its length, 0 when `pid` is no instance.
std::size_t instanceCommandLine(pid_t pid, std::string_view ownProgram, Text& commandLine) {
  const std::size_t length = readProcFile(pid, "cmdline", commandLine);
  if (length == 0 || std::strstr(commandLine.data(), kProgramName) == nullptr) return 0;
  ProgramPath otherPath{};
  if (!ownedByThisUser(pid) || ownProgram.empty() || programFileOf(pid, otherPath) != ownProgram) return 0;
  return length;
}

std::size_t findInstances(std::span<Instance> found) {
  ProgramPath ownPath{};
  const std::string_view ownProgram = programFileOf(getpid(), ownPath);
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  std::size_t count = 0;
  Text commandLine{};
  while (dirent* entry = readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    pid_t pid = 0;
    for (const char* digit = entry->d_name; *digit >= '0' && *digit <= '9'; ++digit) pid = pid * 10 + (*digit - '0');
    const std::size_t length = instanceCommandLine(pid, ownProgram, commandLine);
    if (length == 0) continue;
    if (count == found.size()) break;
    const std::size_t secondWord = std::strlen(commandLine.data()) + 1;
    const bool hasSecond = secondWord < length;
    found[count++] = {pid, hasSecond && commandLine[secondWord] == kHolderMark,
                      hasSecond && isLiveArgument(commandLine.data() + secondWord)};
  }
  closedir(proc);
  return count;
}

bool stillRunning(pid_t pid) {
  Text commandLine{};
  return readProcFile(pid, "cmdline", commandLine) > 0;
}

void killProcess(pid_t pid) {
  if (pid <= 0) return;
  if (kill(pid, SIGTERM) != 0) kill(pid, SIGKILL);
  // Instances are children of the super-server, not of each other: this returns at once.
  waitpid(pid, nullptr, 0);
}

// A process that is gone, or whose status does not tell, is not waited for.
bool handlesSigterm(pid_t pid) {
  StatusText status{};
  const std::size_t length = readProcFile(pid, "status", status);
  bool caught = false;
  return length == 0 || !sigtermCaughtFromStatus({status.data(), length}, caught) || caught;
}

// Ticks since boot on the clock of the start times in /proc; 0 when it cannot be read.
std::uint64_t ticksSinceBoot() {
  timespec now{};
  const long ticksPerSecond = sysconf(_SC_CLK_TCK);
  if (clock_gettime(CLOCK_BOOTTIME, &now) != 0 || ticksPerSecond <= 0) return 0;
  const auto perSecond = static_cast<std::uint64_t>(ticksPerSecond);
  return static_cast<std::uint64_t>(now.tv_sec) * perSecond +
         static_cast<std::uint64_t>(now.tv_nsec) * perSecond / 1'000'000'000;
}

// Tells each older instance to stop as soon as it handles SIGTERM itself. One that has only
// just started may not have installed its handler yet, and would end at once, without
// answering its client or letting go of anything in order: it is given until the deadline.
// False when this process is told to stop on the way.
bool endWhenReady(std::span<const InstanceAge> older, Clock::time_point deadline) {
  std::array<InstanceAge, kMaxInstances> pending{};
  std::size_t pendingCount = 0;
  for (const InstanceAge& age : older) pending[pendingCount++] = age;
  const std::uint64_t now = ticksSinceBoot();
  const auto startingTicks = static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK)) * kStartingSeconds;
  const timespec step{0, kHandlerCheckStepNs};
  while (true) {
    std::size_t kept = 0;
    for (const InstanceAge& age : std::span<const InstanceAge>{pending.data(), pendingCount}) {
      // Told to stop meanwhile: a newer instance takes over and ends the rest.
      if (signalCaught()) return false;
      const bool starting = now == 0 || age.startTicks + startingTicks > now;
      if (starting && !handlesSigterm(age.pid) && Clock::now() < deadline) {
        pending[kept++] = age;
        continue;
      }
      killProcess(age.pid);
      logMessage("other instance of kalvinter killed %d\n", static_cast<int>(age.pid));
    }
    pendingCount = kept;
    if (pendingCount == 0) return true;
    nanosleep(&step, nullptr);
  }
}

// False when this process is told to stop while it waits.
bool waitUntilGone(std::span<const InstanceAge> instances, Clock::time_point deadline) {
  const timespec step{0, kGoneCheckStepNs};
  while (true) {
    if (signalCaught()) return false;
    bool anyRunning = false;
    for (const InstanceAge& age : instances) anyRunning = anyRunning || stillRunning(age.pid);
    if (!anyRunning || Clock::now() >= deadline) return true;
    nanosleep(&step, nullptr);
  }
}

enum class Mark : std::uint8_t { none, holder };

HandOver endOlder(Mark mark, TakeOver scope, char* modeArgument, Clock::time_point deadline) {
  InstanceAge own{};
  // Without /proc nothing can be told apart: every other instance counts as older, as before.
  if (!ageOf(getpid(), own)) own = {UINT64_MAX, getpid()};
  if (mark == Mark::holder) markHolder(modeArgument);
  // A signal caught before the mark was set could not drop it.
  if (signalCaught()) {
    dropHolderMark();
    return HandOver::stopped;
  }

  std::array<Instance, kMaxInstances> found{};
  const std::size_t count = findInstances(found);
  std::array<InstanceAge, kMaxInstances> older{};
  std::size_t olderCount = 0;
  pid_t newerHolder = 0;
  for (const Instance& instance : std::span<const Instance>{found.data(), count}) {
    InstanceAge age{};
    if (instance.pid == own.pid || !ageOf(instance.pid, age)) continue;
    // A live request not yet streaming will join the running stream as one more viewer.
    if (scope == TakeOver::liveOnly && !(instance.live && instance.holdsStream)) continue;
    if (age < own) {
      older[olderCount++] = age;
    } else if (instance.holdsStream && mark == Mark::holder) {
      newerHolder = instance.pid;
    }
  }
  if (newerHolder != 0) {
    dropHolderMark();
    logMessage("instance %d is newer and has the stream, not streaming\n", static_cast<int>(newerHolder));
    logFlush();
    return HandOver::newerHasIt;
  }
  const std::span<const InstanceAge> olderInstances{older.data(), olderCount};
  const bool ended = endWhenReady(olderInstances, deadline);
  logFlush();
  if (!ended) return HandOver::stopped;
  return waitUntilGone(olderInstances, deadline) ? HandOver::done : HandOver::stopped;
}

}  // namespace

bool startTicksFromStat(std::string_view stat, std::uint64_t& ticks) {
  const std::size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string_view::npos) return false;
  std::size_t at = nameEnd + 1;
  for (int field = 0; field < kStartTimeField; ++field) {
    while (at < stat.size() && stat[at] == ' ') ++at;
    if (at == stat.size()) return false;
    if (field + 1 == kStartTimeField) break;
    while (at < stat.size() && stat[at] != ' ') ++at;
  }
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; at < stat.size() && stat[at] >= '0' && stat[at] <= '9' && digits < 19; ++at, ++digits) {
    value = value * 10 + static_cast<std::uint64_t>(stat[at] - '0');
  }
  if (digits == 0 || (at < stat.size() && stat[at] != ' ' && stat[at] != '\n')) return false;
  ticks = value;
  return true;
}

std::string_view withoutDeletedMark(std::string_view link) {
  constexpr std::string_view kDeleted = " (deleted)";
  return link.ends_with(kDeleted) ? link.substr(0, link.size() - kDeleted.size()) : link;
}

bool sigtermCaughtFromStatus(std::string_view status, bool& caught) {
  const std::size_t label = status.find(kSigCgtLabel);
  if (label == std::string_view::npos) return false;
  std::size_t at = label + kSigCgtLabel.size();
  while (at < status.size() && (status[at] == ' ' || status[at] == '\t')) ++at;
  std::uint64_t mask = 0;
  std::size_t digits = 0;
  for (; at < status.size() && digits < 16; ++at, ++digits) {
    const char c = status[at];
    const int nibble = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (nibble < 0) break;
    mask = mask << 4 | static_cast<std::uint64_t>(nibble);
  }
  if (digits == 0 || (at < status.size() && status[at] != '\n')) return false;
  caught = (mask >> (SIGTERM - 1) & 1) != 0;
  return true;
}

HandOver takeOverStream(char* modeArgument, Clock::time_point deadline, TakeOver scope) {
  return endOlder(Mark::holder, scope, modeArgument, deadline);
}

void endOlderInstances(Clock::time_point deadline) { endOlder(Mark::none, TakeOver::everyStream, nullptr, deadline); }

bool ownAge(InstanceAge& age) { return ageOf(getpid(), age); }

bool isRunningInstance(const InstanceAge& age) {
  ProgramPath ownPath{};
  Text commandLine{};
  InstanceAge now{};
  return age.pid > 0 && instanceCommandLine(age.pid, programFileOf(getpid(), ownPath), commandLine) > 0 &&
         ageOf(age.pid, now) && now.startTicks == age.startTicks;
}

}  // namespace kv
