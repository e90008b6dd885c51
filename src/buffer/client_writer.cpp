#include "buffer/client_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "buffer/pacing.h"
#include "buffer/ring.h"
#include "buffer/source_reader.h"
#include "buffer/time_value.h"
#include "config/config.h"
#include "config/log.h"
#include "state/state.h"

namespace kv {
namespace {

constexpr int kStandardOutput = 1;
// From this chunk of a call on, the clock is read and the call yields to an overdue read.
constexpr int kChunksBeforeYieldCheck = 4;

int clientDescriptor = kStandardOutput;
std::int32_t lastBytesWritten = 0;
std::int32_t speed = 0;
std::int32_t promptLeft = 0;
// The start of the current call, then its last clock reading once the speed line is written.
TimeValue lastwriteTimestamp;

void logWriteSpeed(TimeValue lastClockReading, std::int32_t startFigure) {
  const TimeValue began = lastwriteTimestamp;
  lastwriteTimestamp = lastClockReading;
  const std::int32_t elapsed = ms1024Diff(lastClockReading, began);
  if (elapsed > 0) speed = (lastBytesWritten / elapsed + 2 * speed) / 3;
  logMessage("[speedsample] written %ld in %ld msec = %d kB/s start=%dKB todo=%dKB\n",
             static_cast<long>(lastBytesWritten), static_cast<long>(elapsed), speed,
             startFigure >> 10, ringContiguous() >> 10);
}

}  // namespace

void writeClient() {
  const TsRing& ring = tsRing();
  std::int32_t avail = ringContiguous();
  const std::int32_t startFigure = avail;
  lastBytesWritten = 0;
  TimeValue now = monotonicNow();
  lastwriteTimestamp = now;
  const bool streaming = streamState() == st_streaming;
  // Outside streaming, once a recording has ended (or waits at its end to grow), and while
  // bytes are to go out promptly, every remainder goes out.
  const bool writeAnyAmount = !streaming || sourceAtEnd() || waitingForGrowth() || promptLeft > 0;
  int chunks = 0;
  ssize_t result = 1;
  bool wrapped = false;

  while ((avail > kClientHoldBack || ring.readptr >= ring.wrapEnd - kClientHoldBack ||
          writeAnyAmount) &&
         result > 0) {
    const std::span<const std::uint8_t> unsent = ringReadSpan();
    result = write(clientDescriptor, unsent.data(), std::min<std::size_t>(unsent.size(), kClientChunkSize));
    if (result < 0) {
      if (errno != EINTR && errno != EAGAIN) {
        requestQuit();
        break;
      }
      result = 0;
    }
    lastBytesWritten += static_cast<std::int32_t>(result);
    promptLeft = std::max<std::int32_t>(0, promptLeft - static_cast<std::int32_t>(result));
    if (ringAdvanceRead(static_cast<std::int32_t>(result))) wrapped = true;
    ++chunks;
    avail = ringContiguous();
    if (chunks >= kChunksBeforeYieldCheck) {
      now = monotonicNow();
      if (ms1024Diff(nextreadTimestamp(), now) < 0) break;
    }
  }

  if (!streaming) return;
  const std::int32_t level = config().logwritespeed;
  if ((level == 1 && wrapped) || level > 1) logWriteSpeed(now, startFigure);
}

void sendPromptly(std::int32_t bytes) { promptLeft = std::max<std::int32_t>(0, bytes); }
std::int32_t promptBytes() { return promptLeft; }

void setClientFd(int fd) { clientDescriptor = fd; }
int clientFd() { return clientDescriptor; }
std::int32_t bytesWritten() { return lastBytesWritten; }
std::int32_t writeSpeed() { return speed; }

void resetClientWriter() {
  clientDescriptor = kStandardOutput;
  lastBytesWritten = 0;
  speed = 0;
  promptLeft = 0;
}

}  // namespace kv
