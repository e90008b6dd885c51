// packetizePmt (packets, pointer field, fill, continuity counters) and notePmtVersion.
#include <gtest/gtest.h>

#include <vector>

#include "common/hex_match.h"
#include "common/settings.h"
#include "config/config.h"
#include "psi/pmt.h"
#include "psi/psi_state.h"
#include "psi/ts_reader.h"
#include "section_builder.h"

namespace {

using kvtest::Bytes;

class PmtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::useBuiltInSettings();
    out_.assign(kv::kPmtOutputRoom + 188, 0xAA);  // one packet of guard bytes behind the room
  }
  void TearDown() override { kvtest::useBuiltInSettings(); }
  // Only the first kPmtOutputRoom bytes are offered, so any change to the 0xAA bytes behind them
  // means a write past the room.
  std::span<std::uint8_t> room() { return std::span(out_).first(kv::kPmtOutputRoom); }

  std::vector<std::uint8_t> out_;
  kv::PsiState psi_;
};

// A section of `size` bytes: table_id 2, the given version in byte 5, then a counting pattern.
Bytes patternSection(std::size_t size, int version = 0) {
  // Byte i is (i * 7 + 3) mod 256, so misplaced or repeated payload shows up in the byte
  // comparison.
  Bytes s(size);
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<std::uint8_t>(i * 7 + 3);
  if (size > 0) s[0] = 0x02;
  // The version sits in bits 1 to 5, between reserved bits 11 and current_next_indicator 1:
  // version 3 gives 0xC7.
  if (size > 5) s[5] = static_cast<std::uint8_t>(0xC1 | ((version & 0x1F) << 1));
  return s;
}

TEST_F(PmtTest, PacketisingTable) {
  struct Case {
    std::size_t size;
    int packets;
    std::size_t fill;  // 0xFF bytes after the section's last byte
  };
  const Case cases[] = {
      {40, 1, 143},  {183, 1, 0},    {184, 2, 183}, {367, 2, 0},
      {368, 3, 183}, {8192, 45, 87}, {9199, 50, 0}, {1, 1, 182},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::fill(out_.begin(), out_.end(), 0xAA);
    Bytes section = patternSection(c.size);
    int counter = 0;
    const std::uint16_t pid = 0x1234 & 0x1FFF;
    int written = kv::packetizePmt(room(), pid, counter, section);
    ASSERT_EQ(written, c.packets * 188);
    EXPECT_EQ(counter, c.packets % 16);
    EXPECT_EQ(1 + static_cast<int>(c.size / 184), c.packets);
    Bytes payload;
    for (int k = 0; k < c.packets; ++k) {
      const std::uint8_t* p = out_.data() + k * 188;
      EXPECT_EQ(p[0], 0x47);
      // Only the first packet has payload_unit_start_indicator (0x40).
      EXPECT_EQ(p[1], (k == 0 ? 0x40 : 0x00) | (pid >> 8));
      EXPECT_EQ(p[2], pid & 0xFF);
      EXPECT_EQ(p[3], 0x10 | (k & 0x0F));
      std::size_t from = 4;
      if (k == 0) {
        EXPECT_EQ(p[4], 0x00) << "pointer_field";
        from = 5;
      }
      payload.insert(payload.end(), p + from, p + 188);
    }
    ASSERT_EQ(payload.size(), c.size + c.fill);
    EXPECT_TRUE(kvtest::bytesEqual(std::span(payload).first(c.size), section));
    for (std::size_t i = c.size; i < payload.size(); ++i) ASSERT_EQ(payload[i], 0xFF) << i;
    // Nothing past the packets written may change, not even the unused rest of the room.
    for (std::size_t i = static_cast<std::size_t>(written); i < out_.size(); ++i) {
      ASSERT_EQ(out_[i], 0xAA) << "written past the packets at " << i;
    }
  }
}

TEST_F(PmtTest, At50PacketsTheRestIsDropped) {
  // 50 packets hold at most 184 * 50 - 1 = 9199 bytes, so of 9400 the last packet ends at section
  // byte 9198 and 201 bytes are dropped.
  Bytes section = patternSection(9400);
  int counter = 0;
  ASSERT_EQ(kv::packetizePmt(room(), 0x100, counter, section), 50 * 188);
  EXPECT_TRUE(kvtest::bytesEqual(std::span(out_).subspan(49 * 188 + 4, 184),
                                 std::span(section).subspan(183 + 48 * 184, 184)));
  for (std::size_t i = kv::kPmtOutputRoom; i < out_.size(); ++i) ASSERT_EQ(out_[i], 0xAA);
}

TEST_F(PmtTest, OutputWithoutRoomFor50PacketsIsRefused) {
  Bytes section = patternSection(40, 3);
  int counter = 5;
  std::span<std::uint8_t> small = std::span(out_).first(kv::kPmtOutputRoom - 1);
  // The check is for room for 50 packets, not for what this section needs, and a refusal leaves
  // the counter and the buffer as they were.
  EXPECT_EQ(kv::packetizePmt(small, 0x100, counter, section), 0);
  EXPECT_EQ(counter, 5);
  for (std::uint8_t b : out_) ASSERT_EQ(b, 0xAA);
  // An empty section also gives 0.
  EXPECT_EQ(kv::packetizePmt(room(), 0x100, counter, {}), 0);
}

TEST_F(PmtTest, CountersContinueAcrossCallsAndWrapAfter15) {
  Bytes twoPackets = patternSection(300);
  int counter = 0;
  ASSERT_EQ(kv::packetizePmt(room(), 0x100, counter, twoPackets), 2 * 188);
  const auto counterOf = [&](std::size_t packet) {
    return kv::TsReader{std::span<const std::uint8_t>{out_}.subspan(packet * 188, 188)}.continuityCounter();
  };
  EXPECT_EQ(counterOf(0), 0);
  EXPECT_EQ(counterOf(1), 1);
  ASSERT_EQ(kv::packetizePmt(room(), 0x100, counter, twoPackets), 2 * 188);
  EXPECT_EQ(counterOf(0), 2);
  EXPECT_EQ(counterOf(1), 3);
  EXPECT_EQ(counter, 4);

  // From 14, three packets carry counters 14, 15 and 0, and the counter ends at 17 & 0x0F = 1.
  counter = 14;
  Bytes threePackets = patternSection(500);
  ASSERT_EQ(kv::packetizePmt(room(), 0x100, counter, threePackets), 3 * 188);
  EXPECT_EQ(out_[3], 0x1E);
  EXPECT_EQ(out_[188 + 3], 0x1F);
  EXPECT_EQ(out_[2 * 188 + 3], 0x10);
  EXPECT_EQ(counter, 1);
}

TEST_F(PmtTest, VersionIsNotedAndLoggedUnderLogreadspeed) {
  {
    kvtest::LogCapture log;
    kvtest::useSettings([](kv::Config& settings) { settings.logreadspeed = 1; });
    // The version comes from byte 5; when it differs from pmtVersion it is stored, and it is
    // logged when logreadspeed is set.
    kv::notePmtVersion(patternSection(40, 3), psi_);
    EXPECT_EQ(psi_.pmtVersion, 3);
    kv::notePmtVersion(patternSection(40, 3), psi_);  // same: nothing logged
    psi_.pmtVersion = 4;  // the bump at the end of an after-zap wait
    // Setting pmtVersion to 4 makes version 3 count as new again, so it is logged a second time.
    kv::notePmtVersion(patternSection(40, 3), psi_);
    kv::notePmtVersion(patternSection(5, 9), psi_);  // no byte 5: no version to note
    EXPECT_EQ(psi_.pmtVersion, 3);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"new pmt version = 3", "new pmt version = 3"}));
  }
  {
    kvtest::LogCapture log;
    kvtest::useSettings([](kv::Config& settings) {
      settings.logreadspeed = 0;
      settings.logaudiopriority = 2;  // not the gate of this line
    });
    // With logreadspeed 0 the version is still stored but nothing is logged.
    kv::notePmtVersion(patternSection(40, 31), psi_);
    EXPECT_EQ(psi_.pmtVersion, 31);
    EXPECT_TRUE(log.lines().empty());
  }
  // pmtVersion 32 (a bump after 31) matches no section: the next one is always new.
  psi_.pmtVersion = 32;
  kvtest::useSettings([](kv::Config& settings) { settings.logreadspeed = 1; });
  kvtest::LogCapture log;
  kv::notePmtVersion(patternSection(40, 0), psi_);
  EXPECT_TRUE(log.has("new pmt version = 0"));
}

TEST_F(PmtTest, WorksOnThePmtSectionBuffer) {
  Bytes section = patternSection(8192, 9);
  std::copy(section.begin(), section.end(), psi_.pmtSection.begin());
  psi_.pmtSectionLength = 8192;
  int counter = 0;
  // The span gives the held length, not the buffer's size; 8192 bytes need 45 packets, and the
  // counter ends at 45 % 16 = 13.
  int written = kv::packetizePmt(room(), 0x100, counter,
                                 std::span(psi_.pmtSection).first(static_cast<std::size_t>(psi_.pmtSectionLength)));
  EXPECT_EQ(written, 45 * 188);
  EXPECT_EQ(counter, 45 % 16);
}

}  // namespace
