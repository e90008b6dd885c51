#include "config/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace kv {
namespace {

std::FILE* logFile = nullptr;
// Set from the signal handler: stdio is not safe there, so the handler only silences the log.
volatile std::sig_atomic_t muted = 0;

}  // namespace

void logOpen(const char* path) {
  if (path == nullptr || path[0] == '\0') return;
  logFile = std::fopen(path, "a");
}

bool logIsOpen() { return logFile != nullptr && muted == 0; }

int logMessage(const char* format, ...) {
  if (logFile == nullptr || muted != 0) return 0;
  timeval now{};
  gettimeofday(&now, nullptr);
  std::array<char, 40> timeText{};
  tm local{};
  time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);
  std::strftime(timeText.data(), timeText.size(), "%d-%m-%Y %H:%M:%S", &local);
  int written = std::fprintf(logFile, "%s.%06ld %d\t", timeText.data(), static_cast<long>(now.tv_usec),
                             static_cast<int>(getpid()));
  va_list arguments;
  va_start(arguments, format);
  written += std::vfprintf(logFile, format, arguments);
  va_end(arguments);
  return written;
}

void logFlush() {
  if (logFile != nullptr && muted == 0) std::fflush(logFile);
}

void logMute() { muted = 1; }
void logUnmute() { muted = 0; }

void logClose() {
  if (logFile == nullptr) return;
  std::fclose(logFile);
  logFile = nullptr;
}

}  // namespace kv
