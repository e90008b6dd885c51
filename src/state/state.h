// Process-wide state that several folders touch: the stream state with its one writer, the quit
// flag, the source mode, and the source and CA daemon descriptors, which the signal handler
// closes. The live session (src/process) moves the stream state; the buffer floor reads it.
#pragma once

#include <cstdint>

namespace kv {

// The numbers are the ones the log gives ("state %d").
enum class StreamState : std::int32_t {
  st_init = 0,
  st_streaming = 1,
  st_waitforcapmt = 2,
  st_waitafterzap = 3,
  st_waitforpmt = 4,
  // Passed through at once: the PES filters start in the step that enters it.
  st_startstreaming = 5,
};
using enum StreamState;

StreamState streamState();
// The only writer of the stream state; logs "setState <old> => <new>" on every call.
void setState(StreamState next);
const char* stateName(StreamState state);

// Set by the signal handler, the live session, the client writer and the source reader; only the
// event loop's test reads it, so a running pass always completes.
bool quitRequested();
void requestQuit();

enum class SourceMode : std::uint8_t { none = 0, live = 2, file = 3 };
SourceMode sourceMode();
void setSourceMode(SourceMode mode);

// -1 while none.
int sourceFd();
void setSourceFd(int fd);
int capmtFd();
void setCapmtFd(int fd);

// Back to the start values (tests use it between cases).
void resetProcessState();

}  // namespace kv
