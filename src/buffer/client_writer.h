// The client writer: sends a client's unsent bytes of the ring to its socket (fd 1, or a viewer
// handed over later) in chunks, holding back small remainders while streaming and yielding once
// the paced read is due. Called by the event loop whenever the client socket is writable.
#pragma once

#include <cstdint>

#include "buffer/ring.h"
#include "buffer/source_reader.h"
#include "buffer/stream_state.h"
#include "buffer/time_value.h"

namespace kv {

inline constexpr std::int32_t kClientChunkSize = 50000;
// While streaming, this many contiguous bytes or fewer wait for the next call, except at the
// end of a lap and at the end of a recording.
inline constexpr std::int32_t kClientHoldBack = 4000;
// In st_streaming a client is written to only once this much waits for it in the ring.
inline constexpr std::int32_t kStreamingWriteThreshold = 20000;

// What the client writer keeps between calls; the event loop holds one per client.
struct ClientWriter {
  int fd = 1;  // the descriptor written to: fd 1 unless a test sets another; -1: no client
  // The client's place in the ring, attached while the client is served.
  RingReader unsent;
  std::int32_t bytesWritten = 0;  // by the last call
  // Since the client was taken on, and when a call last sent a byte or found nothing to send.
  std::int64_t bytesSent = 0;
  TimeValue lastProgress;
  // The event loop watched the client's socket in its last pass: bytes wait for it to take.
  bool watched = false;
  // A write failed for good: the client has gone.
  bool failed = false;
  // A failed write ends the process (the one client); false where one of several has gone.
  bool endOnError = true;
  // Write speed average in bytes per Ms1024, kept only while the speed line is logged.
  std::int32_t speed = 0;
  // Bytes still to go out promptly (sendPromptly).
  std::int32_t promptLeft = 0;
  // The start of the current call, then its last clock reading once the speed line is written.
  TimeValue lastwriteTimestamp;
};

// A write error other than EINTR and EAGAIN requests the end of the process, or marks the
// writer failed when it is one of several. The reader tells
// whether a recording has ended or waits to grow (every remainder then goes out) and when the
// next paced read is due (the call yields to it). Outside st_streaming every remainder goes out.
void writeClient(ClientWriter& writer, const TsRing& ring, const SourceReader& reader, StreamState state);

// File mode: `bytes` of the `asked` went to the client straight from the recording, in one
// transfer that was also the read, `elapsed` Ms1024 units after the one before. Counted and
// logged as a call of writeClient is (at `logwritespeed` 1 only where `lapEnded`).
void noteSentDirectly(ClientWriter& writer, std::int32_t bytes, std::int32_t asked, std::int32_t elapsed,
                      bool lapEnded);

// The next `bytes` of the ring go out as soon as the client takes them, whatever their number,
// also while streaming (the caller watches the client socket while promptLeft is above 0);
// the thresholds apply again from the data after them.
void sendPromptly(ClientWriter& writer, std::int32_t bytes);

}  // namespace kv
