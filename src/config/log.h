// The one log writer: timestamped lines appended to the file named by `logfile`.
// Every subsystem logs through logMessage; callers flush at the points that matter
// (start-up milestones, zaps, filter set-ups, the end, and once per loop pass).
#pragma once

#include <cstdint>

namespace kv {

// Opens `path` for appending, without ever blocking and following no symbolic link. A path that
// cannot be opened leaves the process without a log, silently; so does one that is not a regular
// file or a character device of this user with one link (a FIFO, a directory, a link, another
// user's file), with one line on standard error unless that is the client's socket.
// `maxSize` above 0: once the file has passed that many bytes it is renamed "<path>.1" (the
// older lines) and the log starts afresh at `path`.
void logOpen(const char* path, std::int64_t maxSize = 0);
bool logIsOpen();
// Writes "dd-mm-YYYY HH:MM:SS.uuuuuu pid\t" and the message; 0 and no clock read without a log.
int logMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void logFlush();
void logClose();
// Async-signal-safe: from the signal handler on, nothing more is written until the main
// path unmutes the log for its last line.
void logMute();
void logUnmute();

// A kind of line that a client, the CA daemon or a device can have written again and again
// (one per URL key, per byte of garbage, per failed read): the first `allowed` since the last
// summary are written, the rest only counted. A summary line gives their number; each kind's
// allowance then starts anew. So no input costs more than a fixed amount of log. The summaries
// keep a list of the kinds used: a kind lives as long as the process (static storage), or one
// held in a value leaves the list with logForgetRepeated before it ends.
struct RepeatedLine {
  const char* name;  // the kind, as the summary names it
  std::uint32_t allowed;
  std::uint32_t written = 0;
  std::uint32_t leftOut = 0;
  bool listed = false;  // known to logRepeatSummaries
};
// Writes the line while the kind's allowance lasts; false when it is left out.
bool logRepeated(RepeatedLine& line, const char* format, ...) __attribute__((format(printf, 2, 3)));
// For every kind with lines left out, "N more \"<name>\" lines not logged"; every allowance
// starts anew. Written at the end of a burst (the URL's keys, a CA message that named a
// service) and when the log closes.
void logRepeatSummaries();
// The kind leaves the list, its summary first when lines were left out.
void logForgetRepeated(RepeatedLine& line);

}  // namespace kv
