/*
 * Implements the Ms1024 arithmetic and the clock reading. normalised carries microseconds into
 * seconds with floor division, and every seconds value passes through wrapToInt32, so sums and
 * clock readings wrap as 32-bit fields do.
 */
#include "buffer/time_value.h"

#include <time.h>

namespace kv {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1000000;

// The seconds wrap like the 32-bit clock fields they stand for.
std::int32_t wrapToInt32(std::int64_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
}

TimeValue normalised(std::int64_t seconds, std::int64_t microseconds) {
  std::int64_t carry = microseconds / kMicrosPerSecond;
  std::int64_t rest = microseconds % kMicrosPerSecond;
  // Division truncates toward zero, so a negative remainder borrows a second: -1500000 µs gives
  // carry -1 and rest -500000, then carry -2 and rest 500000.
  if (rest < 0) {
    rest += kMicrosPerSecond;
    --carry;
  }
  return {wrapToInt32(seconds + carry), static_cast<std::int32_t>(rest)};
}

}  // namespace

std::int32_t ms1024(TimeValue t) {
  // Shifted as unsigned, so large seconds wrap instead of overflowing a signed value.
  const std::uint32_t base = static_cast<std::uint32_t>(t.seconds) << 10;
  // A shift by 10 divides by 1024, so 999999 µs gives 976 units, not 1000.
  const std::uint32_t fraction = static_cast<std::uint32_t>(t.microseconds >> 10);
  return static_cast<std::int32_t>(base + fraction);
}

std::int32_t ms1024Diff(TimeValue a, TimeValue b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(ms1024(a)) -
                                   static_cast<std::uint32_t>(ms1024(b)));
}

void timevalNormalise(TimeValue& t) { t = normalised(t.seconds, t.microseconds); }

TimeValue timevalAddMs1024(TimeValue base, std::int32_t units) {
  return normalised(base.seconds, std::int64_t{base.microseconds} + std::int64_t{units} * 1024);
}

TimeValue monotonicNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return {wrapToInt32(now.tv_sec), static_cast<std::int32_t>(now.tv_nsec / 1000)};
}

}  // namespace kv
