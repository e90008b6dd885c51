/*
 * Writes log records as JSON lines. logRecordBegin stamps each record with an increasing sequence
 * number and the wall-clock time, the caller adds fields, and logRecordWrite closes the line and
 * writes it. Without an open file, records are still built and numbered but not written.
 */
#include "request_log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace boxsim {

namespace {

int logFd = -1;
long long sequence = 0;
JsonLine scratch;

}  // namespace

bool openRequestLog(const char* path) {
  // O_TRUNC empties the file once at open, and O_APPEND makes every later write land at its end.
  logFd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (logFd < 0) {
    std::fprintf(stderr, "boxsim: cannot open the request log %s: %s\n", path, std::strerror(errno));
    return false;
  }
  return true;
}

void closeRequestLog() {
  if (logFd >= 0) close(logFd);
  logFd = -1;
}

void logRecordBegin(JsonLine& line, const char* event) {
  jsonBegin(line);
  timeval now{};
  gettimeofday(&now, nullptr);
  // Incremented for every record begun, whether or not a file is open.
  jsonInt(line, "seq", ++sequence);
  char time[32];
  std::snprintf(time, sizeof time, "%ld.%06ld", static_cast<long>(now.tv_sec), static_cast<long>(now.tv_usec));
  jsonNumberText(line, "time", time);
  jsonString(line, "event", event);
}

void logRecordWrite(JsonLine& line) {
  jsonEnd(line);
  if (logFd < 0) return;
  std::size_t done = 0;
  while (done < line.length) {
    ssize_t n = write(logFd, line.text.data() + done, line.length - done);
    // On an error or a zero-length write, the rest of this record is not written and no error is
    // reported.
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

JsonLine& logScratch() { return scratch; }

}  // namespace boxsim
