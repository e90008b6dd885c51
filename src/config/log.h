// The one log writer: timestamped lines appended to the file named by `logfile`.
// Every subsystem logs through logMessage; callers flush at the points that matter
// (start-up milestones, zaps, filter set-ups, the end, and once per loop pass).
#pragma once

namespace kv {

// Opens `path` for appending, without ever blocking. A path that cannot be opened leaves the
// process without a log, silently; one that is neither a regular file nor a character device
// (a FIFO, a socket, a directory) too, with one line on standard error.
void logOpen(const char* path);
bool logIsOpen();
// Writes "dd-mm-YYYY HH:MM:SS.uuuuuu pid\t" and the message; 0 and no clock read without a log.
int logMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logFlush();
void logClose();
// Async-signal-safe: from the signal handler on, nothing more is written until the main
// path unmutes the log for its last line.
void logMute();
void logUnmute();

}  // namespace kv
