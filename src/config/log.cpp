#include "config/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <span>

namespace kv {
namespace {

std::FILE* logFile = nullptr;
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

}  // namespace

void logOpen(const char* path) {
  if (path == nullptr || path[0] == '\0') return;
  // Opened without blocking: a FIFO would otherwise hold the process here until someone
  // reads it, before it has even answered its client.
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  // A FIFO or socket that nobody reads refuses a non-blocking open with ENXIO.
  const bool notAFile = fd < 0 && (errno == ENXIO || errno == EISDIR);
  struct stat status {};
  const bool usable =
      fd >= 0 && fstat(fd, &status) == 0 && (S_ISREG(status.st_mode) || S_ISCHR(status.st_mode));
  if (!usable) {
    if (fd >= 0 || notAFile) {
      std::fprintf(stderr, "log file %s is not a regular file or a character device, running without a log\n",
                   path);
    }
    if (fd >= 0) close(fd);
    return;
  }
  fcntl(fd, F_SETFL, O_APPEND);
  logFile = fdopen(fd, "a");
  if (logFile == nullptr) close(fd);
}

bool logIsOpen() { return logFile != nullptr && muted == 0; }

int logMessage(const char* format, ...) {
  if (logFile == nullptr || muted != 0) return 0;
  int written = 0;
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
  int written = 0;
  writePrefix(logFile, written);
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(logFile, format, arguments);
  va_end(arguments);
  return true;
}

void logRepeatSummaries() {
  for (RepeatedLine* line : std::span<RepeatedLine*>{repeatedKinds.data(), repeatedKindCount}) {
    if (line->leftOut > 0) logMessage("%u more \"%s\" lines not logged\n", line->leftOut, line->name);
    line->written = 0;
    line->leftOut = 0;
  }
}

void logFlush() {
  if (logFile != nullptr && muted == 0) std::fflush(logFile);
}

void logMute() { muted = 1; }
void logUnmute() { muted = 0; }

void logClose() {
  if (logFile == nullptr) return;
  logRepeatSummaries();
  std::fclose(logFile);
  logFile = nullptr;
}

}  // namespace kv
