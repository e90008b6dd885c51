#include "buffer/client_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "buffer/ring.h"
#include "buffer/source_reader.h"
#include "buffer/time_value.h"
#include "config/config.h"
#include "config/log.h"
#include "state/state.h"

namespace kv {
namespace {

// From this chunk of a call on, the clock is read and the call yields to an overdue read.
constexpr int kChunksBeforeYieldCheck = 4;

bool speedLineWanted(bool lapEnded) {
  const std::int32_t level = config().logwritespeed;
  return (level == 1 && lapEnded) || level > 1;
}

// `startFigure` and `todo`: the bytes there were to send at the call's start and are left.
void logWriteSpeed(ClientWriter& writer, std::int32_t elapsed, std::int32_t startFigure, std::int32_t todo) {
  if (elapsed > 0) writer.speed = (writer.bytesWritten / elapsed + 2 * writer.speed) / 3;
  logMessage("[speedsample] written %ld in %ld msec = %d kB/s start=%dKB todo=%dKB\n",
             static_cast<long>(writer.bytesWritten), static_cast<long>(elapsed), writer.speed,
             startFigure >> 10, todo >> 10);
}

}  // namespace

void writeClient(ClientWriter& writer, const TsRing& ring, const SourceReader& reader, StreamState state) {
  RingReader& unsent = writer.unsent;
  std::int32_t avail = ringContiguous(ring, unsent);
  const std::int32_t startFigure = avail;
  writer.bytesWritten = 0;
  TimeValue now = monotonicNow();
  writer.lastwriteTimestamp = now;
  const bool streaming = state == st_streaming;
  // Outside streaming, once a recording has ended (or waits at its end to grow), and while
  // bytes are to go out promptly, every remainder goes out.
  const bool writeAnyAmount = !streaming || reader.atEnd || reader.growthWait || writer.promptLeft > 0;
  int chunks = 0;
  ssize_t result = 1;
  bool wrapped = false;

  while ((avail > kClientHoldBack || unsent.readptr >= ring.wrapEnd - kClientHoldBack ||
          writeAnyAmount) &&
         result > 0) {
    const std::span<const std::uint8_t> next = ringReadSpan(ring, unsent);
    result = write(writer.fd, next.data(), std::min<std::size_t>(next.size(), kClientChunkSize));
    if (result < 0) {
      if (errno != EINTR && errno != EAGAIN) {
        if (writer.endOnError) requestQuit();
        writer.failed = true;
        break;
      }
      result = 0;
    }
    writer.bytesWritten += static_cast<std::int32_t>(result);
    writer.promptLeft = std::max<std::int32_t>(0, writer.promptLeft - static_cast<std::int32_t>(result));
    if (ringAdvanceRead(ring, unsent, static_cast<std::int32_t>(result))) wrapped = true;
    ++chunks;
    avail = ringContiguous(ring, unsent);
    if (chunks >= kChunksBeforeYieldCheck) {
      now = monotonicNow();
      if (ms1024Diff(reader.nextRead, now) < 0) break;
    }
  }

  writer.bytesSent += writer.bytesWritten;
  if (writer.bytesWritten > 0 || ringFill(ring, unsent) == 0) writer.lastProgress = now;
  if (!streaming || !speedLineWanted(wrapped)) return;
  const TimeValue began = writer.lastwriteTimestamp;
  writer.lastwriteTimestamp = now;
  logWriteSpeed(writer, ms1024Diff(now, began), startFigure, ringContiguous(ring, unsent));
}

void noteSentDirectly(ClientWriter& writer, std::int32_t bytes, std::int32_t asked, std::int32_t elapsed,
                      bool lapEnded) {
  writer.bytesWritten = bytes;
  writer.bytesSent += bytes;
  if (speedLineWanted(lapEnded)) logWriteSpeed(writer, elapsed, asked, asked - bytes);
}

void sendPromptly(ClientWriter& writer, std::int32_t bytes) { writer.promptLeft = std::max<std::int32_t>(0, bytes); }

}  // namespace kv
