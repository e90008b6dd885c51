#include "config/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>

namespace kv {
namespace {

std::FILE* logFile = nullptr;
// With a size limit: the log's path, the older file's, and whether anything went out since the
// size was last looked at (only a flush that wrote costs the look).
constexpr const char* kOlderLogSuffix = ".1";
std::array<char, 4096> logPath{};
std::array<char, 4096 + 2> olderLogPath{};
std::int64_t maxLogSize = 0;
bool writtenSinceCheck = false;
// Set from the signal handler: stdio is not safe there, so the handler only silences the log.
volatile std::sig_atomic_t muted = 0;

// Every kind of repeated line used so far; the program has fewer kinds than this.
constexpr std::size_t kMaxRepeatedKinds = 32;
std::array<RepeatedLine*, kMaxRepeatedKinds> repeatedKinds{};
std::size_t repeatedKindCount = 0;

void writePrefix(std::FILE* file, int& written) {
  timeval now{};
  gettimeofday(&now, nullptr);
  std::array<char, 40> timeText{};
  tm local{};
  time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);
  std::strftime(timeText.data(), timeText.size(), "%d-%m-%Y %H:%M:%S", &local);
  written += std::fprintf(file, "%s.%06ld %d\t", timeText.data(), static_cast<long>(now.tv_usec),
                          static_cast<int>(getpid()));
}

// Why a file may not be the log: one that others can link or swap in place would let a local
// user have root append to any file (a link to /etc/ld.so.preload, a hard link to a file of
// root's). nullptr: it may.
const char* refusalOf(const struct stat& status) {
  if (!S_ISREG(status.st_mode) && !S_ISCHR(status.st_mode)) return "is not a regular file or a character device";
  if (status.st_uid != geteuid()) return "belongs to another user";
  if (status.st_nlink != 1) return "has more than one link";
  return nullptr;
}

// The log's descriptor, created with the mode the umask leaves if missing; -1 when the path
// cannot be opened (`refusal` stays nullptr) or may not be the log (`refusal` says why).
int openLogFile(const char* path, const char*& refusal) {
  refusal = nullptr;
  // Opened without blocking: a FIFO would otherwise hold the process here until someone
  // reads it, before it has even answered its client.
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    // A FIFO or socket that nobody reads refuses a non-blocking open with ENXIO.
    if (errno == ENXIO || errno == EISDIR) refusal = "is not a regular file or a character device";
    if (errno == ELOOP) refusal = "is a symbolic link";
    return -1;
  }
  struct stat status {};
  refusal = fstat(fd, &status) == 0 ? refusalOf(status) : "cannot be examined";
  if (refusal != nullptr) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, O_APPEND);
  return fd;
}

// Under inetd and xinetd standard error is the client's connection, which must see nothing
// before the answer; under systemd it is the journal.
bool standardErrorIsAConnection() {
  struct stat status {};
  return fstat(STDERR_FILENO, &status) == 0 && S_ISSOCK(status.st_mode);
}

// Every process appends to the same file: the one that holds the lock on the full file and
// still finds it at the path renames it to the older file's name; every other one, finding
// another file there, only opens that. A process that meets the lock taken looks again at
// its next flush.
void startAfreshWhenFull() {
  writtenSinceCheck = false;
  const int fd = fileno(logFile);
  struct stat held {};
  if (fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_size < maxLogSize) return;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return;
  struct stat named {};
  const bool stillNamed =
      lstat(logPath.data(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
  if (stillNamed && rename(logPath.data(), olderLogPath.data()) != 0) {
    const int error = errno;
    flock(fd, LOCK_UN);
    maxLogSize = 0;
    logMessage("the log cannot start afresh: %s: %s\n", olderLogPath.data(), std::strerror(error));
    return;
  }
  const char* refusal = nullptr;
  const int next = openLogFile(logPath.data(), refusal);
  std::fclose(logFile);
  logFile = next >= 0 ? fdopen(next, "a") : nullptr;
  if (logFile == nullptr) {
    if (next >= 0) close(next);
    return;
  }
  if (stillNamed) {
    logMessage("log started afresh, the older lines are in %s\n", olderLogPath.data());
    std::fflush(logFile);
  }
}

// The kind's count of lines left out, when there are any; its allowance starts anew.
void summarise(RepeatedLine& line) {
  if (line.leftOut > 0) logMessage("%u more \"%s\" lines not logged\n", line.leftOut, line.name);
  line.written = 0;
  line.leftOut = 0;
}

}  // namespace

void logOpen(const char* path, std::int64_t maxSize) {
  if (path == nullptr || path[0] == '\0') return;
  const char* refusal = nullptr;
  const int fd = openLogFile(path, refusal);
  if (fd < 0) {
    if (refusal != nullptr && !standardErrorIsAConnection()) {
      std::fprintf(stderr, "log file %s %s, running without a log\n", path, refusal);
    }
    return;
  }
  logFile = fdopen(fd, "a");
  if (logFile == nullptr) {
    close(fd);
    return;
  }
  const int pathLength = std::snprintf(logPath.data(), logPath.size(), "%s", path);
  const int olderLength = std::snprintf(olderLogPath.data(), olderLogPath.size(), "%s%s", path, kOlderLogSuffix);
  const bool pathsFit = pathLength > 0 && static_cast<std::size_t>(olderLength) < olderLogPath.size();
  maxLogSize = pathsFit ? std::max<std::int64_t>(maxSize, 0) : 0;
  writtenSinceCheck = true;
}

bool logIsOpen() { return logFile != nullptr && muted == 0; }

int logMessage(const char* format, ...) {
  if (logFile == nullptr || muted != 0) return 0;
  int written = 0;
  writtenSinceCheck = true;
  writePrefix(logFile, written);
  va_list arguments;
  va_start(arguments, format);
  written += std::vfprintf(logFile, format, arguments);
  va_end(arguments);
  return written;
}

bool logRepeated(RepeatedLine& line, const char* format, ...) {
  if (!line.listed && repeatedKindCount < repeatedKinds.size()) {
    repeatedKinds[repeatedKindCount++] = &line;
    line.listed = true;
  }
  if (line.written >= line.allowed) {
    ++line.leftOut;
    return false;
  }
  ++line.written;
  if (logFile == nullptr || muted != 0) return true;
  writtenSinceCheck = true;
  int written = 0;
  writePrefix(logFile, written);
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(logFile, format, arguments);
  va_end(arguments);
  return true;
}

void logRepeatSummaries() {
  for (RepeatedLine* line : std::span<RepeatedLine*>{repeatedKinds.data(), repeatedKindCount}) summarise(*line);
}

void logForgetRepeated(RepeatedLine& line) {
  if (!line.listed) return;
  summarise(line);
  const std::span<RepeatedLine*> listed{repeatedKinds.data(), repeatedKindCount};
  repeatedKindCount = static_cast<std::size_t>(std::remove(listed.begin(), listed.end(), &line) - listed.begin());
  line.listed = false;
}

void logFlush() {
  if (logFile == nullptr || muted != 0) return;
  std::fflush(logFile);
  if (maxLogSize > 0 && writtenSinceCheck) startAfreshWhenFull();
}

void logMute() { muted = 1; }
void logUnmute() { muted = 0; }

void logClose() {
  if (logFile == nullptr) return;
  logRepeatSummaries();
  std::fclose(logFile);
  logFile = nullptr;
  maxLogSize = 0;
}

}  // namespace kv
