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
// Live mode: failed reads in a row (with the pacing's longest spacing between them, about half
// a second) before the stream ends; fewer may be a passing fault of the device.
constexpr int kDvrFailuresBeforeEnd = 5;

std::int32_t lastBytesRead = 0;
std::int32_t readsWithoutData = 0;
int dvrFailuresInARow = 0;
// A device that fails every other read would otherwise write a line for each.
RepeatedLine failureLines{"dvr read failed", 20};
std::int32_t rate = 0;
std::int32_t speed = 0;
bool atEnd = false;
TimeValue lastRead;
// Bytes of a byte range still to read; -1 for the whole file.
std::int64_t fileBytesLeft = -1;
// A recording still being written: how long it may stay unchanged before it counts as ended
// (0: not followed), when it last grew, and until when the reader waits at its end.
std::int32_t followSeconds = 0;
bool following = false;
TimeValue lastGrowth;
TimeValue growthCheckDue;
bool growthWait = false;
// How a followed recording's end is looked at again: often enough to stay near the writer,
// seldom enough to cost nothing.
constexpr std::int32_t kGrowthCheckUsec = 250000;
constexpr std::int64_t kGrewRecentlyNs = 2'000'000'000;

std::int32_t alignedDown(std::int32_t bytes) { return bytes - bytes % kSourceReadAlign; }

std::uint32_t offsetInRing(const std::uint8_t* position) {
  return static_cast<std::uint32_t>(position - tsRing().start);
}

std::int32_t readRequestSize() {
  const TsRing& ring = tsRing();
  const auto toPhysicalEnd = static_cast<std::int32_t>(ringWriteSpace().size());
  std::int32_t request =
      toPhysicalEnd >= kSourceReadSize ? kSourceReadSize : alignedDown(toPhysicalEnd);
  // In a small ring one read from start could fill the whole lap, leaving nothing to tell
  // a full ring from an empty one.
  if (ring.writeptr == ring.start)
    request = std::min(request, alignedDown(ring.size - kLapEndZone));
  if (sourceMode() == SourceMode::file) {
    request = fileTransferLimit(std::min(request, ringRoomWithoutOverflow()));
  }
  return request;
}

void measureReadRate(bool wrapped) {
  const TimeValue previous = lastRead;
  lastRead = monotonicNow();
  std::int32_t elapsed = ms1024Diff(lastRead, previous);
  if (elapsed <= 0) {
    elapsed = 1;
  } else {
    rate = updatedReadRate(rate, lastBytesRead / elapsed);
  }
  speed = (lastBytesRead / elapsed + 9 * speed) / 10;
  const std::int32_t level = config().logreadspeed;
  if (level == 2 || (level == 1 && wrapped)) {
    logMessage("[speedsample] read %ld bytes in %ld msec = %d kB/s todo=%dKB\n",
               static_cast<long>(lastBytesRead), static_cast<long>(elapsed), speed,
               ringFill() >> 10);
  }
}

// A recording that cannot be read further (a failing disk) ends like its end: the rest of
// the ring goes out, then the process ends. Passing over the error would leave the source
// readable for select and the loop spinning on a read that fails every time.
void endFileOnError(int error) {
  if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) return;
  atEnd = true;
  logMessage("read error on the recording: %s, %d bytes left to send\n", std::strerror(error), ringFill());
}

// What the DVR device reports for a passing condition: nothing there (a descriptor replaced
// at a zap within the pass still has its readiness), an interrupted call, lost data
// (EOVERFLOW, which the caller reports); fresh data follows.
bool passingDvrError(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == EOVERFLOW;
}

// A DVR that fails, or reads 0 bytes while select finds it readable, does so again at every
// pass: after a few in a row the stream ends, so that it can neither spin nor go on silent.
void noteDvrFailure(const char* reason) {
  ++dvrFailuresInARow;
  logRepeated(failureLines, "dvr read failed: %s\n", reason);
  if (dvrFailuresInARow < kDvrFailuresBeforeEnd) return;
  logMessage("dvr read failed %d times in a row => exit\n", dvrFailuresInARow);
  logFlush();
  requestQuit();
}

std::int64_t usecBetween(TimeValue from, TimeValue to) {
  return (std::int64_t{to.seconds} - from.seconds) * 1000000 + (to.microseconds - from.microseconds);
}

// A read found the end of the recording. True when it is to be read on later.
bool waitForGrowth() {
  if (followSeconds <= 0 || fileBytesLeft >= 0) return false;
  const TimeValue now = monotonicNow();
  if (!following) {
    if (!recordingGrewRecently(sourceFd())) return false;
    following = true;
    lastGrowth = now;
    logMessage("end of the recording for now, it is still growing: waiting for more\n");
  } else if (usecBetween(lastGrowth, now) >= std::int64_t{followSeconds} * 1000000) {
    logMessage("the recording has not grown for %d s\n", followSeconds);
    return false;
  }
  growthCheckDue = now;
  growthCheckDue.microseconds += kGrowthCheckUsec;
  timevalNormalise(growthCheckDue);
  growthWait = true;
  return true;
}

// `count` bytes of the recording have been taken (0: it is at its end for now), into the
// ring or straight to the client: what a byte range has left, the growth of a followed
// recording, and the end.
void takeRecordingBytes(std::int32_t count) {
  if (fileBytesLeft > 0) {
    fileBytesLeft -= count;
    if (fileBytesLeft == 0) {
      atEnd = true;
      logMessage("end of range, %d bytes left to send\n", ringFill());
    }
  }
  if (count > 0 && following) lastGrowth = monotonicNow();
  if (count == 0 && !atEnd && !waitForGrowth()) {
    atEnd = true;
    logMessage("end of file, %d bytes left to send\n", ringFill());
  }
}

}  // namespace

void readSource() {
  lastBytesRead = 0;
  bool wrapped = false;

  const std::int32_t request = readRequestSize();
  // Only a file read can find no room; reading 0 bytes would look like the end of the file.
  if (request <= 0) return;

  const TsRing& ring = tsRing();
  const ssize_t result = read(sourceFd(), ringWriteSpace().data(), static_cast<std::size_t>(request));
  const int readError = errno;
  const StreamState state = streamState();
  if (state != st_streaming) {
    if (result < 0) {
      logMessage("read %d bytes from dvr r(%x) w(%x) state %d: %s\n", static_cast<int>(result),
                 offsetInRing(ring.writeptr), offsetInRing(ring.readptr), static_cast<int>(state),
                 std::strerror(readError));
    } else {
      logMessage("read %d bytes from dvr r(%x) w(%x) state %d\n", static_cast<int>(result),
                 offsetInRing(ring.writeptr), offsetInRing(ring.readptr), static_cast<int>(state));
    }
  }
  const bool live = sourceMode() == SourceMode::live;
  readsWithoutData = result > 0 ? 0 : readsWithoutData + 1;
  if (result < 0) {
    if (sourceMode() == SourceMode::file) {
      endFileOnError(readError);
    } else if (readError == EOVERFLOW) {
      logMessage("demux overflow\n");
    } else if (live && !passingDvrError(readError)) {
      noteDvrFailure(std::strerror(readError));
    }
  } else if (result == 0 && live) {
    noteDvrFailure("no data, the device is at its end");
  } else {
    if (live) dvrFailuresInARow = 0;
    lastBytesRead = static_cast<std::int32_t>(result);
    wrapped = ringAdvanceWrite(lastBytesRead);
    if (sourceMode() == SourceMode::file) takeRecordingBytes(lastBytesRead);
  }

  if (state == st_streaming) {
    measureReadRate(wrapped);
  } else {
    usleep(kPauseOutsideStreaming);
  }
}

void drainSource() {
  const int fd = sourceFd();
  if (fd < 0) return;
  fcntl(fd, F_SETFL, O_NONBLOCK);
  std::span<std::uint8_t> scratch = ringFreeSpace();
  const std::size_t size = std::min<std::size_t>(scratch.size(), kSourceReadSize);
  // Too little free memory (a full ring): the after-zap initialisation drains again anyway,
  // once the ring has been emptied.
  if (size < static_cast<std::size_t>(kTsPacketBytes)) return;
  for (int reads = 0; reads < kMaxDrainReads; ++reads) {
    if (read(fd, scratch.data(), size) <= 0) return;
  }
  logMessage("dvr drain stopped after %d reads\n", kMaxDrainReads);
}

std::int32_t fileTransferLimit(std::int32_t wanted) {
  if (fileBytesLeft < 0) return wanted;
  return static_cast<std::int32_t>(std::min<std::int64_t>(wanted, fileBytesLeft));
}

void noteRecordingSent(std::int32_t count) {
  lastBytesRead = count;
  readsWithoutData = count > 0 ? 0 : readsWithoutData + 1;
  takeRecordingBytes(count);
  measureReadRate(false);
}

bool fileReadWanted() {
  if (atEnd || usecUntilGrowthCheck() > 0) return false;
  const std::int32_t size = tsRing().size;
  return size - ringFill() > std::min(kFileReadFreeSpace, size / 2);
}

bool sourceAtEnd() { return atEnd; }

void setFileByteLimit(std::int64_t count) { fileBytesLeft = count; }

void setFollowGrowth(std::int32_t seconds) { followSeconds = seconds; }

bool recordingGrewRecently(int fd) {
  struct stat status {};
  timespec now {};
  if (fstat(fd, &status) != 0 || clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  const std::int64_t age =
      (std::int64_t{now.tv_sec} - status.st_mtim.tv_sec) * 1000000000 + (now.tv_nsec - status.st_mtim.tv_nsec);
  return age <= kGrewRecentlyNs;
}

std::int64_t usecUntilGrowthCheck() {
  if (!growthWait) return 0;
  const std::int64_t left = usecBetween(monotonicNow(), growthCheckDue);
  if (left > 0) return left;
  growthWait = false;
  return 0;
}

bool waitingForGrowth() { return growthWait; }

std::int32_t bytesRead() { return lastBytesRead; }
std::int32_t readsWithoutDataInARow() { return readsWithoutData; }
std::int32_t readRate() { return rate; }
void setReadRate(std::int32_t value) { rate = value; }
std::int32_t readSpeed() { return speed; }
TimeValue lastreadTimestamp() { return lastRead; }
void setLastreadTimestamp(TimeValue t) { lastRead = t; }

std::int32_t updatedReadRate(std::int32_t current, std::int32_t sample) {
  if (sample > current) return 2 * sample - current;
  return (2 * current + sample) / 3;
}

void resetSourceReader() {
  lastBytesRead = 0;
  readsWithoutData = 0;
  dvrFailuresInARow = 0;
  rate = 0;
  speed = 0;
  atEnd = false;
  fileBytesLeft = -1;
  followSeconds = 0;
  following = false;
  growthWait = false;
}

}  // namespace kv
