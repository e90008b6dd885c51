#include "buffer/pacing.h"

#include <algorithm>
#include <cstdint>

#include "buffer/source_reader.h"
#include "buffer/time_value.h"
#include "config/config.h"
#include "config/log.h"

namespace kv {
namespace {

// The time in which about 48828 bytes arrive, divided by a rate in bytes per Ms1024.
constexpr std::int32_t kReadSpacingDividend = 50000000;

// Saturated rather than wrapped: a deadline more than 2048 s away (a source silent that long)
// must not turn into a wait of the opposite sign.
std::int32_t ms1024ToUsec(std::int32_t units) {
  const std::int64_t usec = std::int64_t{units} * 1024;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(usec, INT32_MIN, INT32_MAX));
}

}  // namespace

std::int32_t usecUntilReadDue(const SourceReader& reader) {
  const std::int32_t usecUntilDue = ms1024ToUsec(ms1024Diff(reader.nextRead, monotonicNow()));
  if (config().logreadspeed > 2) logMessage("wait usec until read %ld \n", static_cast<long>(usecUntilDue));
  return usecUntilDue;
}

bool readDue(std::int32_t usecUntilDue, StreamState state) { return usecUntilDue <= 0 || state != st_streaming; }

void scheduleNextRead(SourceReader& reader, std::int32_t usecUntilDue) {
  const std::int32_t spacingEstimate = reader.rate > 0 ? kReadSpacingDividend / reader.rate : usecUntilDue;
  // A source that select finds readable but that gives nothing (a failing device, one at its
  // end) would be read again at once, pass after pass, as its rate falls to 0.
  const std::int32_t spacingUsec = reader.readsWithoutData > 0 ? kMaxReadSpacingUsec
                                                               : std::clamp(spacingEstimate, 0, kMaxReadSpacingUsec);
  const TimeValue lastRead = reader.lastRead;
  TimeValue& nextRead = reader.nextRead;
  const std::int32_t level = config().logreadspeed;
  if (level > 1) {
    logMessage("lastreadTimestamp %ld %ld nextreadTimestamp %ld %ld usecUntilRead = %ld\n",
               static_cast<long>(lastRead.seconds), static_cast<long>(lastRead.microseconds),
               static_cast<long>(nextRead.seconds), static_cast<long>(nextRead.microseconds),
               static_cast<long>(spacingUsec));
  }
  nextRead = timevalAddMs1024(lastRead, spacingUsec >> 10);
  if (level > 2) {
    logMessage("nextreadTimestamp %ld %ld\n", static_cast<long>(nextRead.seconds),
               static_cast<long>(nextRead.microseconds));
  }
}

}  // namespace kv
