// The byte range of a Range header against a recording's size.
#include <gtest/gtest.h>

#include "http/byte_range.h"

namespace {

// first and last are checked only for partial answers, so the other cases leave them at 0.
struct RangeCase {
  const char* value;
  std::int64_t size;
  kv::RangeAnswer answer;
  std::int64_t first = 0;
  std::int64_t last = 0;
};

TEST(ByteRange, OneRangeAgainstTheSize) {
  using kv::RangeAnswer;
  // The end is clamped to size minus one. A suffix gives the last N bytes: "-100" of 1000 is 900
  // to 999, and "-5000" clamps to 0 to 999. A start at or past the size, "-0", or an empty
  // recording is unsatisfiable. Several ranges, a reversed range, malformed text, other units, an
  // overflowing number or an empty header all fall back to the whole recording.
  const RangeCase cases[] = {
      {"bytes=0-", 1000, RangeAnswer::partial, 0, 999},
      {"bytes=0-0", 1000, RangeAnswer::partial, 0, 0},
      {"bytes=500-", 1000, RangeAnswer::partial, 500, 999},
      {"bytes=100-199", 1000, RangeAnswer::partial, 100, 199},
      {"bytes=999-", 1000, RangeAnswer::partial, 999, 999},
      {"bytes=900-5000", 1000, RangeAnswer::partial, 900, 999},
      {"bytes=-100", 1000, RangeAnswer::partial, 900, 999},
      {"bytes=-5000", 1000, RangeAnswer::partial, 0, 999},
      {" Bytes=10-20 ", 1000, RangeAnswer::partial, 10, 20},
      {"bytes=1000-", 1000, RangeAnswer::unsatisfiable},
      {"bytes=5000-6000", 1000, RangeAnswer::unsatisfiable},
      {"bytes=-0", 1000, RangeAnswer::unsatisfiable},
      {"bytes=0-", 0, RangeAnswer::unsatisfiable},
      {"bytes=0-10,20-30", 1000, RangeAnswer::whole},
      {"bytes=20-10", 1000, RangeAnswer::whole},
      {"bytes=abc-", 1000, RangeAnswer::whole},
      {"bytes=1-2x", 1000, RangeAnswer::whole},
      {"bytes=-", 1000, RangeAnswer::whole},
      {"items=0-10", 1000, RangeAnswer::whole},
      {"bytes=99999999999999999999-", 1000, RangeAnswer::whole},
      {"", 1000, RangeAnswer::whole},
  };
  for (const RangeCase& c : cases) {
    // Starting at -1 makes a partial answer that writes nothing fail the comparison.
    kv::ByteRange range{-1, -1};
    EXPECT_EQ(kv::parseByteRange(c.value, c.size, range), c.answer) << c.value;
    if (c.answer == RangeAnswer::partial) {
      EXPECT_EQ(range.first, c.first) << c.value;
      EXPECT_EQ(range.last, c.last) << c.value;
    }
  }
}

}  // namespace
