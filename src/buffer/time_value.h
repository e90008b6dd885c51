// Time values and the Ms1024 unit (about a millisecond) of the pacing and the speed figures,
// plus the three stream timestamps: last source read, next read due, last client write.
// They run on the monotonic clock, so setting the wall clock never stalls the stream.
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
TimeValue monotonicNow();

// Start-up sets all three stream timestamps to the same "now" before anything else.
void initStreamTimestamps();
TimeValue lastreadTimestamp();
void setLastreadTimestamp(TimeValue t);
TimeValue nextreadTimestamp();
void setNextreadTimestamp(TimeValue t);
TimeValue lastwriteTimestamp();
void setLastwriteTimestamp(TimeValue t);

}  // namespace kv
