// Process-wide state that several folders touch: the stream state with its one writer,
// the quit flag, the source mode, the source and CA daemon descriptors, the select
// timeout and the count of timeouts spent waiting for the PMT.
#pragma once

#include <sys/time.h>


#include <cstdint>

namespace kv {

enum StreamState : std::int32_t {
  st_init = 0,
  st_streaming = 1,
  st_waitforcapmt = 2,
  st_waitafterzap = 3,
  st_waitforpmt = 4,
  st_startstreaming = 5,
  st_stopstreaming = 6,
};

enum class SourceMode : std::uint8_t { none = 0, live = 2, file = 3 };

StreamState streamState();
// The only writer of the stream state; logs "setState <old> => <new>" on every call.
void setState(StreamState next);
// The state's name, or "unknown state" for any other value.
const char* stateName(std::int32_t state);

// Set by the signal handler, the CA PMT reader, the client writer and the standby timeout;
// only the event loop's test reads it, so a running pass always completes.
bool quitRequested();
void requestQuit();

SourceMode sourceMode();
void setSourceMode(SourceMode mode);

// -1 while none.
int sourceFd();
void setSourceFd(int fd);
int capmtFd();
void setCapmtFd(int fd);

// select's timeout: none (wait without limit) or a time value that select counts down
// across passes, as Linux select writes back the time not waited.
void armSelectTimeout(std::int64_t seconds, std::int64_t microseconds);
void clearSelectTimeout();
// nullptr while none; otherwise the value to hand to select, which may change it.
timeval* selectTimeout();
// A timeout that must not end late: Linux lets a select timeout end up to 0.1 % of its length
// late (0.5 % at a positive nice value, 6 ms for the after-zap delay), so select first waits
// for most of it and then, at rearmForDeadline, for the rest, whose slack is a few µs.
// armSelectTimeout and another deadline replace it.
void armSelectDeadline(std::int64_t microseconds);
// At a timeout: true, with the time left armed, while the deadline lies ahead.
bool rearmForDeadline();

std::int32_t pmtWaitCount();
void setPmtWaitCount(std::int32_t count);

// Back to the start values (tests use it between cases).
void resetProcessState();

}  // namespace kv
