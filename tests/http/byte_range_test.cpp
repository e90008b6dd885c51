// The byte range of a Range header against a recording's size, and the header lines it comes in.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>

#include "http/byte_range.h"
#include "http/request.h"

namespace {

struct RangeCase {
  const char* value;
  std::int64_t size;
  kv::RangeAnswer answer;
  std::int64_t first = 0;
  std::int64_t last = 0;
};

TEST(ByteRange, OneRangeAgainstTheSize) {
  using kv::RangeAnswer;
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
    kv::ByteRange range{-1, -1};
    EXPECT_EQ(kv::parseByteRange(c.value, c.size, range), c.answer) << c.value;
    if (c.answer == RangeAnswer::partial) {
      EXPECT_EQ(range.first, c.first) << c.value;
      EXPECT_EQ(range.last, c.last) << c.value;
    }
  }
}

TEST(HeaderLines, ReadUpToTheEmptyLineAndFoundWithoutRegardToCase) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const std::string sent = "Host: box\r\nrange:  bytes=5-\r\nRange: bytes=7-\r\n\r\nbody";
  ASSERT_EQ(write(pair[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  std::array<char, 200> block{};
  const int length =
      kv::readHeaderLines(pair[0], block, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  EXPECT_EQ(length, static_cast<int>(sent.size()) - 4) << "the body stays unread";
  const std::string_view lines{block.data(), static_cast<std::size_t>(length)};
  EXPECT_EQ(kv::headerValue(lines, "range"), "bytes=5-");
  EXPECT_EQ(kv::headerValue(lines, "HOST"), "box");
  EXPECT_EQ(kv::headerValue(lines, "accept"), "");

  close(pair[0]);
  close(pair[1]);

  // A client that sends no header lines at all is given up after a short wait, not after the
  // whole deadline.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(kv::readHeaderLines(pair[0], block, before + std::chrono::seconds(10)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  close(pair[0]);
  close(pair[1]);
}

}  // namespace
