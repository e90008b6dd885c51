// The client writer: sends the ring's unsent bytes to the client socket (fd 1) in chunks,
// holding back small remainders while streaming and yielding once the paced read is due.
// Called by the event loop whenever the client socket is writable.
#pragma once

#include <cstdint>

namespace kv {

inline constexpr std::int32_t kClientChunkSize = 50000;
// While streaming, this many contiguous bytes or fewer wait for the next call, except at the
// end of a lap and at the end of a recording.
inline constexpr std::int32_t kClientHoldBack = 4000;

// A write error other than EINTR and EAGAIN requests the end of the process.
void writeClient();

// The next `bytes` of the ring go out as soon as the client takes them, whatever their number,
// also while streaming (the caller watches the client socket while promptBytes() is above 0);
// the thresholds apply again from the data after them.
void sendPromptly(std::int32_t bytes);
std::int32_t promptBytes();

// The descriptor written to: fd 1 unless a test sets another.
void setClientFd(int fd);
int clientFd();
// Bytes written by the last call.
std::int32_t bytesWritten();
// Write speed average in bytes per Ms1024, kept only while the speed line is logged.
std::int32_t writeSpeed();

// Back to the start values, fd 1 included (tests use it between cases).
void resetClientWriter();

}  // namespace kv
