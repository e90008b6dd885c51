#include "buffer/source_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "buffer/ring.h"
#include "buffer/time_value.h"
#include "config/config.h"
#include "config/log.h"
#include "state/state.h"

namespace kv {
namespace {

constexpr std::int32_t kFileReadFreeSpace = 200000;
// 150 reads of 94000 bytes: far more than a DVR buffer holds once its filters are gone.
constexpr int kMaxDrainReads = 150;
constexpr useconds_t kPauseOutsideStreaming = 20000;
// Live mode: failed reads in a row (the pacing spaces them as it spaces reads, at most 0.1 s
// apart) before the stream ends; fewer may be a passing fault of the device.
constexpr int kDvrFailuresBeforeEnd = 5;

// A device that fails every other read would otherwise write a line for each.
RepeatedLine failureLines{"dvr read failed", 20};
// How a followed recording's end is looked at again: often enough to stay near the writer,
// seldom enough to cost nothing.
constexpr std::int32_t kGrowthCheckUsec = 250000;
constexpr std::int64_t kGrewRecentlyNs = 2'000'000'000;

std::int32_t alignedDown(std::int32_t bytes) { return bytes - bytes % kSourceReadAlign; }

std::uint32_t offsetInRing(const TsRing& ring, const std::uint8_t* position) {
  return static_cast<std::uint32_t>(position - ring.start);
}

std::int32_t readRequestSize(const SourceReader& reader, TsRing& ring) {
  const auto toPhysicalEnd = static_cast<std::int32_t>(ringWriteSpace(ring).size());
  std::int32_t request =
      toPhysicalEnd >= kSourceReadSize ? kSourceReadSize : alignedDown(toPhysicalEnd);
  // In a small ring one read could end the lap while its first bytes wait unsent (the PSI
  // written at the lap's start, or the read's own first bytes): the ring would read as empty and
  // a client that keeps up would lose them. The read stops short of the lap's end; once nothing
  // of it is left before the end, the client at start lags a whole lap and loses its data as
  // any lagging client does.
  if (const std::int32_t lapRoom = alignedDown(ringRoomBeforeLapEnd(ring)); lapRoom > 0) {
    request = std::min(request, lapRoom);
  }
  if (reader.mode == SourceMode::file) {
    request = fileTransferLimit(reader, std::min(request, ringRoomWithoutOverflow(ring)));
  }
  return request;
}

// Returns the elapsed Ms1024 units the figures used (at least 1).
std::int32_t measureReadRate(SourceReader& reader, const TsRing& ring, bool wrapped) {
  const TimeValue previous = reader.lastRead;
  reader.lastRead = monotonicNow();
  std::int32_t elapsed = ms1024Diff(reader.lastRead, previous);
  if (elapsed <= 0) {
    elapsed = 1;
  } else {
    reader.rate = updatedReadRate(reader.rate, reader.bytesRead / elapsed);
  }
  reader.speed = (reader.bytesRead / elapsed + 9 * reader.speed) / 10;
  const std::int32_t level = config().logreadspeed;
  if (level == 2 || (level == 1 && wrapped)) {
    logMessage("[speedsample] read %ld bytes in %ld msec = %d kB/s todo=%dKB\n",
               static_cast<long>(reader.bytesRead), static_cast<long>(elapsed), reader.speed,
               ringFill(ring) >> 10);
  }
  return elapsed;
}

// A recording that cannot be read further (a failing disk) ends like its end: the rest of
// the ring goes out, then the process ends. Passing over the error would leave the source
// readable for select and the loop spinning on a read that fails every time.
void endFileOnError(SourceReader& reader, const TsRing& ring, int error) {
  if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) return;
  reader.atEnd = true;
  logMessage("read error on the recording: %s, %d bytes left to send\n", std::strerror(error), ringFill(ring));
}

// What the DVR device reports for a passing condition: nothing there (a descriptor replaced
// at a zap within the pass still has its readiness), an interrupted call, lost data
// (EOVERFLOW, which the caller reports); fresh data follows.
bool passingDvrError(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == EOVERFLOW;
}

// A DVR that fails, or reads 0 bytes while select finds it readable, does so again at every
// pass: after a few in a row the stream ends, so that it can neither spin nor go on silent.
void noteDvrFailure(SourceReader& reader, const char* reason) {
  ++reader.dvrFailuresInARow;
  logRepeated(failureLines, "dvr read failed: %s\n", reason);
  if (reader.dvrFailuresInARow < kDvrFailuresBeforeEnd) return;
  logMessage("dvr read failed %d times in a row => exit\n", reader.dvrFailuresInARow);
  logFlush();
  requestQuit();
}

std::int64_t usecBetween(TimeValue from, TimeValue to) {
  return (std::int64_t{to.seconds} - from.seconds) * 1000000 + (to.microseconds - from.microseconds);
}

// A read found the end of the recording. True when it is to be read on later.
bool waitForGrowth(SourceReader& reader) {
  if (reader.followSeconds <= 0 || reader.fileBytesLeft >= 0) return false;
  const TimeValue now = monotonicNow();
  if (!reader.following) {
    if (!recordingGrewRecently(sourceFd())) return false;
    reader.following = true;
    reader.lastGrowth = now;
    logMessage("end of the recording for now, it is still growing: waiting for more\n");
  } else if (usecBetween(reader.lastGrowth, now) >= std::int64_t{reader.followSeconds} * 1000000) {
    logMessage("the recording has not grown for %d s\n", reader.followSeconds);
    return false;
  }
  reader.growthCheckDue = now;
  reader.growthCheckDue.microseconds += kGrowthCheckUsec;
  timevalNormalise(reader.growthCheckDue);
  reader.growthWait = true;
  return true;
}

// `count` bytes of the recording have been taken (0: it is at its end for now), into the
// ring or straight to the client: what a byte range has left, the growth of a followed
// recording, and the end.
void takeRecordingBytes(SourceReader& reader, const TsRing& ring, std::int32_t count) {
  if (reader.fileBytesLeft > 0) {
    reader.fileBytesLeft -= count;
    if (reader.fileBytesLeft == 0) {
      reader.atEnd = true;
      logMessage("end of range, %d bytes left to send\n", ringFill(ring));
    }
  }
  if (count > 0 && reader.following) reader.lastGrowth = monotonicNow();
  if (count == 0 && !reader.atEnd && !waitForGrowth(reader)) {
    reader.atEnd = true;
    logMessage("end of file, %d bytes left to send\n", ringFill(ring));
  }
}

}  // namespace

void readSource(SourceReader& reader, TsRing& ring, StreamState state) {
  reader.bytesRead = 0;
  bool wrapped = false;

  const std::int32_t request = readRequestSize(reader, ring);
  // Only a file read can find no room; reading 0 bytes would look like the end of the file.
  if (request <= 0) return;

  const ssize_t result = read(sourceFd(), ringWriteSpace(ring).data(), static_cast<std::size_t>(request));
  const int readError = errno;
  if (state != st_streaming) {
    if (result < 0) {
      logMessage("read %d bytes from dvr r(%x) w(%x) state %d: %s\n", static_cast<int>(result),
                 offsetInRing(ring, ring.writeptr), static_cast<std::uint32_t>(ringReadOffset(ring)),
                 static_cast<int>(state), std::strerror(readError));
    } else {
      logMessage("read %d bytes from dvr r(%x) w(%x) state %d\n", static_cast<int>(result),
                 offsetInRing(ring, ring.writeptr), static_cast<std::uint32_t>(ringReadOffset(ring)),
                 static_cast<int>(state));
    }
  }
  const bool live = reader.mode == SourceMode::live;
  reader.readsWithoutData = result > 0 ? 0 : reader.readsWithoutData + 1;
  if (result < 0) {
    if (reader.mode == SourceMode::file) {
      endFileOnError(reader, ring, readError);
    } else if (readError == EOVERFLOW) {
      logMessage("demux overflow\n");
    } else if (live && !passingDvrError(readError)) {
      noteDvrFailure(reader, std::strerror(readError));
    }
  } else if (result == 0 && live) {
    noteDvrFailure(reader, "no data, the device is at its end");
  } else {
    if (live) reader.dvrFailuresInARow = 0;
    reader.bytesRead = static_cast<std::int32_t>(result);
    wrapped = ringAdvanceWrite(ring, reader.bytesRead);
    if (reader.mode == SourceMode::file) takeRecordingBytes(reader, ring, reader.bytesRead);
  }

  if (state == st_streaming) {
    measureReadRate(reader, ring, wrapped);
  } else {
    usleep(kPauseOutsideStreaming);
  }
}

void drainSource(const TsRing& ring) {
  const int fd = sourceFd();
  if (fd < 0) return;
  fcntl(fd, F_SETFL, O_NONBLOCK);
  std::span<std::uint8_t> scratch = ringFreeSpace(ring);
  const std::size_t size = std::min<std::size_t>(scratch.size(), kSourceReadSize);
  // Too little free memory (a full ring): the after-zap initialisation drains again anyway,
  // once the ring has been emptied.
  if (size < static_cast<std::size_t>(kTsPacketBytes)) return;
  for (int reads = 0; reads < kMaxDrainReads; ++reads) {
    if (read(fd, scratch.data(), size) <= 0) return;
  }
  logMessage("dvr drain stopped after %d reads\n", kMaxDrainReads);
}

std::int32_t fileTransferLimit(const SourceReader& reader, std::int32_t wanted) {
  if (reader.fileBytesLeft < 0) return wanted;
  return static_cast<std::int32_t>(std::min<std::int64_t>(wanted, reader.fileBytesLeft));
}

std::int32_t noteRecordingSent(SourceReader& reader, const TsRing& ring, std::int32_t count, bool lapEnded) {
  reader.bytesRead = count;
  reader.readsWithoutData = count > 0 ? 0 : reader.readsWithoutData + 1;
  takeRecordingBytes(reader, ring, count);
  return measureReadRate(reader, ring, lapEnded);
}

bool fileReadWanted(SourceReader& reader, const TsRing& ring) {
  if (reader.atEnd || usecUntilGrowthCheck(reader) > 0) return false;
  return ring.size - ringFill(ring) > std::min(kFileReadFreeSpace, ring.size / 2);
}

bool recordingGrewRecently(int fd) {
  struct stat status {};
  timespec now {};
  if (fstat(fd, &status) != 0 || clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  const std::int64_t age =
      (std::int64_t{now.tv_sec} - status.st_mtim.tv_sec) * 1000000000 + (now.tv_nsec - status.st_mtim.tv_nsec);
  // A time in the future is no sign of growth: a box whose clock starts behind after boot, or a
  // file copied in with its date kept, would otherwise look as if it were being written for good.
  return age >= -kGrewRecentlyNs && age <= kGrewRecentlyNs;
}

std::int64_t usecUntilGrowthCheck(SourceReader& reader) {
  if (!reader.growthWait) return 0;
  const std::int64_t left = usecBetween(monotonicNow(), reader.growthCheckDue);
  if (left > 0) return left;
  reader.growthWait = false;
  return 0;
}

std::int32_t updatedReadRate(std::int32_t current, std::int32_t sample) {
  if (sample > current) return 2 * sample - current;
  return (2 * current + sample) / 3;
}

}  // namespace kv
