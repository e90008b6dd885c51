// Time values and the Ms1024 unit (about a millisecond) of the pacing and the speed figures:
// pure arithmetic, and the one clock they are read from. The timestamps themselves belong to
// the modules that write them (source reader, pacing, client writer).
#pragma once

#include <cstdint>

namespace kv {

struct TimeValue {
  std::int32_t seconds = 0;
  std::int32_t microseconds = 0;
};

// seconds * 1024 + (microseconds >> 10), wrapping in 32 bits.
std::int32_t ms1024(TimeValue t);
// ms1024(a) - ms1024(b), wrapping in 32 bits; exact while a and b lie less than 2097152 s
// apart. Each full second between them adds about 47.4 units beyond elapsed µs / 1024.
std::int32_t ms1024Diff(TimeValue a, TimeValue b);
// Brings the microseconds into 0..999999, carrying into the seconds, however far out.
void timevalNormalise(TimeValue& t);
// base + units * 1024 µs, normalised.
TimeValue timevalAddMs1024(TimeValue base, std::int32_t units);
// The monotonic clock, so that setting the wall clock never stalls the stream.
TimeValue monotonicNow();

}  // namespace kv
