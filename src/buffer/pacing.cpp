#include "buffer/pacing.h"

#include <algorithm>
#include <cstdint>

#include "buffer/source_reader.h"
#include "config/config.h"
#include "config/log.h"
#include "state/state.h"

namespace kv {
namespace {

constexpr std::int32_t kMicrosPerSecond = 1000000;
// The time in which about 48828 bytes arrive, divided by a rate in bytes per Ms1024.
constexpr std::int32_t kReadSpacingDividend = 50000000;

// Saturated rather than wrapped: a deadline more than 2048 s away (a source silent that long)
// must not turn into a wait of the opposite sign.
std::int32_t ms1024ToUsec(std::int32_t units) {
  const std::int64_t usec = std::int64_t{units} * 1024;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(usec, INT32_MIN, INT32_MAX));
}

}  // namespace

bool pacingAdmitsRead() {
  const TimeValue now = monotonicNow();
  const TimeValue due = nextreadTimestamp();
  std::int32_t usecUntilRead = ms1024ToUsec(ms1024Diff(due, now));
  const std::int32_t level = config().logreadspeed;
  if (level > 2) logMessage("wait usec until read %ld \n", static_cast<long>(usecUntilRead));

  if (usecUntilRead > 0 && streamState() == st_streaming) {
    armSelectTimeout(usecUntilRead / kMicrosPerSecond, usecUntilRead % kMicrosPerSecond);
    return false;
  }

  if (readRate() > 0) usecUntilRead = kReadSpacingDividend / readRate();
  usecUntilRead = std::clamp(usecUntilRead, 0, kMaxReadSpacingUsec);
  const TimeValue lastRead = lastreadTimestamp();
  if (level > 1) {
    logMessage("lastreadTimestamp %ld %ld nextreadTimestamp %ld %ld usecUntilRead = %ld\n",
               static_cast<long>(lastRead.seconds), static_cast<long>(lastRead.microseconds),
               static_cast<long>(due.seconds), static_cast<long>(due.microseconds),
               static_cast<long>(usecUntilRead));
  }
  const TimeValue next = timevalAddMs1024(lastRead, usecUntilRead >> 10);
  setNextreadTimestamp(next);
  if (level > 2) {
    logMessage("nextreadTimestamp %ld %ld\n", static_cast<long>(next.seconds),
               static_cast<long>(next.microseconds));
  }
  return true;
}

}  // namespace kv
