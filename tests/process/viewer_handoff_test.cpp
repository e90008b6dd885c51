// The hand-off message a new live request sends to the running stream: what it carries of the
// request's keys, and every malformed message refused whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process/viewer_handoff.h"

namespace {

// Builds into a buffer of kMaxHandOffMessage bytes and keeps only the length buildHandOff reports,
// so a message that was not built comes back as an empty vector.
std::vector<std::uint8_t> built(std::string_view keys) {
  std::array<std::uint8_t, kv::kMaxHandOffMessage> out{};
  const std::size_t length = kv::buildHandOff(keys, out);
  return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length)};
}

// The keys are the target up to its first blank, NUL or CR, and at most kMaxHandOffKeys of them;
// each message is the fixed header followed by exactly those bytes.
TEST(ViewerHandOff, TheKeysGoUpToTheTargetsEndAndNoFurtherThanTheLimit) {
  const std::string longKeys(400, 'k');
  const struct {
    std::string target;
    std::string keys;
  } cases[] = {
      {"apid=0x102&lang=deu HTTP/1.1", "apid=0x102&lang=deu"},
      {"", ""},
      {std::string("pmt=1\0tail", 10), "pmt=1"},
      {"lang=eng\r\nHost: box", "lang=eng"},
      {longKeys, longKeys.substr(0, kv::kMaxHandOffKeys)},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> message = built(c.target);
    ASSERT_EQ(message.size(), kv::kHandOffHeaderBytes + c.keys.size()) << c.target;
    const std::optional<kv::HandOff> parsed = kv::parseHandOff(message);
    ASSERT_TRUE(parsed) << c.target;
    EXPECT_EQ(parsed->keysText(), c.keys);
  }
  // The two keys give a five-byte header: two tag bytes, version 1, then the length 2 as the two
  // bytes 0x00 0x02, high byte first.
  EXPECT_EQ(built("ab"), (std::vector<std::uint8_t>{0x4B, 0x56, 0x01, 0x00, 0x02, 'a', 'b'})) << "big-endian length";
}

TEST(ViewerHandOff, AnythingButOneWholeMessageIsRefused) {
  const std::vector<std::uint8_t> good = built("apid=1");
  // Copies the good message for "apid=1" and overwrites one byte, so each case differs from a
  // valid message in that byte alone.
  auto changed = [&](std::size_t at, std::uint8_t value) {
    std::vector<std::uint8_t> bytes = good;
    bytes[at] = value;
    return bytes;
  };
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"header cut", {0x4B, 0x56, 0x01, 0x00}},
      {"another tag", changed(0, 0x4C)},
      {"another version", changed(2, 0x02)},
      {"keys past the end", changed(4, 0x07)},
      {"keys longer than allowed", {0x4B, 0x56, 0x01, 0x01, 0x01}},
      {"bytes after the keys", [&] {
         std::vector<std::uint8_t> bytes = good;
         bytes.push_back('x');
         return bytes;
       }()},
  };
  // parseHandOff must give no value for every case: a cut header, a wrong tag or version, a length
  // claiming 7 bytes where 6 follow, a length of 0x0101 = 257, or a trailing byte.
  for (const auto& c : cases) EXPECT_FALSE(kv::parseHandOff(c.bytes)) << c.name;
}

}  // namespace
