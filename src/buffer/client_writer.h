// The client writer: sends the ring's unsent bytes to the client socket (fd 1) in chunks,
// holding back small remainders while streaming and yielding once the paced read is due.
// Called by the event loop whenever the client socket is writable.
#pragma once

#include <cstdint>

#include "buffer/source_reader.h"
#include "buffer/time_value.h"

namespace kv {

inline constexpr std::int32_t kClientChunkSize = 50000;
// While streaming, this many contiguous bytes or fewer wait for the next call, except at the
// end of a lap and at the end of a recording.
inline constexpr std::int32_t kClientHoldBack = 4000;

// What the client writer keeps between calls; the event loop holds it for the process.
struct ClientWriter {
  int fd = 1;  // the descriptor written to: fd 1 unless a test sets another
  std::int32_t bytesWritten = 0;  // by the last call
  // Write speed average in bytes per Ms1024, kept only while the speed line is logged.
  std::int32_t speed = 0;
  // Bytes still to go out promptly (sendPromptly).
  std::int32_t promptLeft = 0;
  // The start of the current call, then its last clock reading once the speed line is written.
  TimeValue lastwriteTimestamp;
};

// A write error other than EINTR and EAGAIN requests the end of the process. The reader tells
// whether a recording has ended or waits to grow (every remainder then goes out) and when the
// next paced read is due (the call yields to it).
void writeClient(ClientWriter& writer, const SourceReader& reader);

// The next `bytes` of the ring go out as soon as the client takes them, whatever their number,
// also while streaming (the caller watches the client socket while promptLeft is above 0);
// the thresholds apply again from the data after them.
void sendPromptly(ClientWriter& writer, std::int32_t bytes);

}  // namespace kv
