// Stable output PIDs: the kind of a stream, the PMT rewritten to the connection's program and
// PIDs, and the header-only rewrite of the packets read.
#include <gtest/gtest.h>

#include "psi/stable_pids.h"
#include "section_builder.h"

namespace {

using kvtest::Bytes;
using kvtest::PmtLayout;
using kvtest::audio;
using kvtest::otherDescriptor;
using kvtest::stream;

// The result of one rewrite: whether it succeeded, the output section cut to the source's length,
// and the map from source PIDs to output PIDs.
struct Rewritten {
  bool ok;
  Bytes section;
  kv::PidMap map;
};

Rewritten rewrite(const PmtLayout& layout, std::uint8_t version, std::vector<std::uint16_t> kept = {}) {
  const Bytes source = kvtest::buildPmt(layout);
  // The output buffer is eight bytes longer than the source and filled with 0xEE, so any byte
  // written past the source's length shows up.
  Rewritten result{false, Bytes(source.size() + 8, 0xEE), {}};
  result.ok = kv::rewriteStablePmt(source, version, kept, result.section, result.map);
  // The rewrite keeps the section's length, so the byte just after it must still be the 0xEE fill.
  EXPECT_EQ(result.section[source.size()], 0xEE) << "nothing written past the section";
  result.section.resize(source.size());
  return result;
}

// Video on 0x201 carries the PCR, followed by two audio streams, then private data with a
// subtitling descriptor (0x59) and private data with a teletext descriptor (0x56), as the stream
// kind table classes them.
const PmtLayout kTwoAudio{
    .programNumber = 0x1234,
    .pcrPid = 0x201,
    .version = 7,
    .programDescriptors = otherDescriptor(0x09, 4),
    .entries = {stream(0x02, 0x201), audio(0x202, "eng"), audio(0x203, "deu"),
                stream(0x06, 0x204, otherDescriptor(0x59, 8)), stream(0x06, 0x205, otherDescriptor(0x56, 5))},
};

TEST(StablePids, PmtNamesTheStablePidsByKindAndPlace) {
  const Rewritten r = rewrite(kTwoAudio, 9);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(kv::crc32Mpeg(r.section), 0u) << "the CRC_32 is right";
  EXPECT_EQ(kv::get16(r.section, 3), kv::kStableProgramNumber);
  EXPECT_EQ((r.section[5] >> 1) & 0x1F, 9);
  EXPECT_EQ(r.section[5] & 0xC1, 0xC1) << "reserved bits and current_next_indicator kept";
  // 0xE000 is the three reserved bits above PCR_PID.
  EXPECT_EQ(kv::get16(r.section, 8), 0xE000 | 0x30) << "PCR_PID is the video's new PID";
  // Each kind has its own base and counts up by place within the kind: video 0x30, audio 0x40 then
  // 0x41, subtitles 0x50, teletext 0x60.
  EXPECT_EQ(kvtest::entryPids(r.section), (std::vector<int>{0x30, 0x40, 0x41, 0x50, 0x60}));
  for (auto [in, out] : {std::pair{0x201, 0x30}, {0x202, 0x40}, {0x203, 0x41}, {0x204, 0x50}, {0x205, 0x60}}) {
    EXPECT_EQ(kv::mappedPid(r.map, static_cast<std::uint16_t>(in)), out) << in;
  }
  EXPECT_EQ(kv::mappedPid(r.map, 0x300), 0x300) << "a PID it does not name keeps its own";
  // Only PIDs and the fields named changed: descriptors and lengths are the source's.
  const Bytes source = kvtest::buildPmt(kTwoAudio);
  // Bytes 10 to 16 are program_info_length and the start of the program descriptor, which the
  // rewrite copies unchanged.
  EXPECT_TRUE(std::equal(source.begin() + 10, source.begin() + 17, r.section.begin() + 10));
}

TEST(StablePids, AServiceWithMoreStreamsOfAKindAddsPidsAndAnExtraPidKeepsItsOwn) {
  PmtLayout three = kTwoAudio;
  // The French audio goes in after the other two audio streams, so it takes the third audio PID,
  // 0x42.
  three.entries.insert(three.entries.begin() + 3, audio(0x210, "fra"));
  three.pcrPid = 0x1FF;  // a PCR on a PID of its own
  // Keeping 0x205 leaves the teletext stream on its source PID instead of moving it to 0x60.
  const Rewritten r = rewrite(three, 1, {0x205});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(kvtest::entryPids(r.section), (std::vector<int>{0x30, 0x40, 0x41, 0x42, 0x50, 0x205}));
  // 0x1FF is no stream's PID, so the PCR gets a PID of its own, kStablePcrPid, and packets on
  // 0x1FF are mapped to it.
  EXPECT_EQ(kv::get16(r.section, 8) & 0x1FFF, kv::kStablePcrPid);
  EXPECT_EQ(kv::mappedPid(r.map, 0x1FF), kv::kStablePcrPid);
  EXPECT_EQ(kv::mappedPid(r.map, 0x205), 0x205);

  PmtLayout noPcr = kTwoAudio;
  // 0x1FFF in PCR_PID means no PCR; it is kept rather than mapped.
  noPcr.pcrPid = 0x1FFF;
  const Rewritten none = rewrite(noPcr, 1);
  EXPECT_EQ(kv::get16(none.section, 8) & 0x1FFF, 0x1FFF) << "no PCR stays no PCR";
}

TEST(StablePids, WhatIsNoPmtSectionIsLeftAlone) {
  PmtLayout shortInfo = kTwoAudio;
  // An ES_info_length of 200 runs the second entry's descriptors past the section, and a
  // program_info_length of 300 runs the program loop past it. Both make the rewrite fail.
  shortInfo.entries[1].infoLengthOverride = 200;
  PmtLayout longProgramInfo = kTwoAudio;
  longProgramInfo.programInfoLengthOverride = 300;
  for (const PmtLayout& layout : {shortInfo, longProgramInfo}) EXPECT_FALSE(rewrite(layout, 1).ok);

  Bytes notPmt = kvtest::buildPmt(kTwoAudio);
  // table_id 0x42 is not the PMT's table_id, which is 0x02.
  notPmt[0] = 0x42;
  Bytes out(notPmt.size());
  kv::PidMap map;
  EXPECT_FALSE(kv::rewriteStablePmt(notPmt, 1, {}, out, map));
  Bytes cut = kvtest::buildPmt(kTwoAudio);
  // Dropping the last CRC byte leaves one byte fewer than section_length claims.
  cut.pop_back();
  EXPECT_FALSE(kv::rewriteStablePmt(cut, 1, {}, out, map));
  // The two failed calls leave the fresh map with no entries.
  EXPECT_EQ(map.count, 0u);
}

TEST(StablePids, PacketsGetTheirNewPidInTheHeaderOnly) {
  kv::PidMap map;
  ASSERT_TRUE(kv::mapPid(map, 0x1201, 0x30));
  // Three full packets of 0xA5 plus a 100-byte tail; the headers are written over the first four
  // bytes of each packet.
  Bytes block(188 * 3 + 100, 0xA5);
  const std::array<std::array<std::uint8_t, 4>, 3> headers = {{
      {0x47, 0x52, 0x01, 0x17},  // unit start, PID 0x1201: moved
      {0x47, 0x02, 0x02, 0x18},  // PID 0x202: kept
      {0x46, 0x12, 0x01, 0x19},  // no sync byte: left alone
  }};
  for (std::size_t i = 0; i < headers.size(); ++i) std::copy(headers[i].begin(), headers[i].end(), block.begin() + 188 * i);
  // The tail starts with a sync byte and PID 0x1201 but is shorter than 188 bytes, so it is not
  // rewritten.
  block[188 * 3] = 0x47;  // a partial packet at the end
  block[188 * 3 + 1] = 0x12;
  block[188 * 3 + 2] = 0x01;
  Bytes expected = block;
  // Only the first packet changes. 0x52 becomes 0x40, keeping the unit start bit and dropping the
  // old PID's high bits, and 0x01 becomes 0x30. The fourth byte and the third packet, which has no
  // sync byte, stay as they were.
  expected[1] = 0x40;
  expected[2] = 0x30;
  kv::remapPackets(block, map);
  EXPECT_EQ(block, expected);

  kv::clearPidMap(map);
  EXPECT_EQ(kv::mappedPid(map, 0x1201), 0x1201);
  // slot is indexed by source PID, and clearing resets the entry that was set.
  EXPECT_EQ(map.slot[0x1201], 0) << "cleared where it was set";
}

TEST(StablePids, TheNextPmtGetsANewVersionOnlyWhenItChanged) {
  kv::StablePsi stable;
  PmtLayout bravo = kTwoAudio;
  bravo.programNumber = 2;
  struct Step {
    const PmtLayout* layout;
    int version;
  };
  // Taking the same section twice keeps the version. bravo differs only in program_number, which
  // the output replaces with kStableProgramNumber, yet the version still moves. Going back to
  // kTwoAudio moves it again.
  const Step steps[] = {{&kTwoAudio, 1}, {&kTwoAudio, 1}, {&bravo, 2}, {&kTwoAudio, 3}};
  for (const Step& step : steps) {
    const Bytes section = kvtest::buildPmt(*step.layout);
    ASSERT_TRUE(kv::takeStablePmt(stable, section, {}));
    EXPECT_EQ((stable.section[5] >> 1) & 0x1F, step.version);
  }
}

// Kodi keeps the decoder of a PID it has met: with moving PIDs every change of codecs puts every
// stream on PIDs the connection has not used, and a zap that keeps the codecs moves nothing.
TEST(StablePids, MovingPidsMoveEveryStreamOnAtEachChangeOfCodecs) {
  const PmtLayout alpha{.programNumber = 1, .pcrPid = 0x201, .entries = {stream(0x02, 0x201), audio(0x202, "eng")}};
  PmtLayout bravo = alpha;
  bravo.programNumber = 2;
  bravo.pcrPid = 0x301;
  bravo.entries = {stream(0x02, 0x301), audio(0x302, "deu")};
  const PmtLayout echo{.programNumber = 5,
                       .pcrPid = 0x501,
                       .entries = {stream(0x1B, 0x501), audio(0x502, "eng", 0x0F), stream(0x06, 0x503, otherDescriptor(0x6A, 1))}};
  // Echo with E-AC-3 in place of AC-3: the same stream_types, another codec.
  PmtLayout echoEac3 = echo;
  echoEac3.entries[2] = stream(0x06, 0x503, otherDescriptor(0x7A, 1));
  PmtLayout bravoOwnPcr = bravo;
  bravoOwnPcr.pcrPid = 0x3FF;
  struct Step {
    const PmtLayout* layout;
    std::vector<std::uint16_t> kept;
    int version;
    std::vector<int> pids;
    int pcrPid;
  };
  // bravo keeps alpha's codecs, so the block stays at 0 while the version moves. echo changes
  // codecs and moves to block 0x100. echoEac3 differs only in a descriptor tag and still moves, to
  // 0x200. bravoOwnPcr skips 0x300 because of the kept PID 0x32F and lands on 0x400, with its own
  // PCR on 0x42F.
  const Step steps[] = {
      {&alpha, {}, 1, {0x30, 0x40}, 0x30},
      {&bravo, {}, 2, {0x30, 0x40}, 0x30},
      {&echo, {}, 3, {0x130, 0x140, 0x141}, 0x130},
      {&echo, {}, 3, {0x130, 0x140, 0x141}, 0x130},
      {&echoEac3, {}, 4, {0x230, 0x240, 0x241}, 0x230},
      // An extra PID in the next block: that block is passed over.
      {&bravoOwnPcr, {0x32F}, 5, {0x430, 0x440}, 0x42F},
      {&bravo, {}, 6, {0x430, 0x440}, 0x430},
  };
  kv::StablePsi stable;
  // A second state is fed the same sections with moving PIDs off, for comparison.
  kv::StablePsi still;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.version);
    const Bytes section = kvtest::buildPmt(*step.layout);
    // The last argument turns moving PIDs on.
    ASSERT_TRUE(kv::takeStablePmt(stable, section, step.kept, true));
    // Only the first sectionLength bytes of the state's buffer hold the section.
    const std::span<const std::uint8_t> out{stable.section.data(), stable.sectionLength};
    EXPECT_EQ(kv::crc32Mpeg(out), 0u);
    EXPECT_EQ(kv::get16(out, 3), kv::kStableProgramNumber);
    EXPECT_EQ((out[5] >> 1) & 0x1F, step.version);
    EXPECT_EQ(kvtest::entryPids(out), step.pids);
    EXPECT_EQ(kv::get16(out, 8) & 0x1FFF, step.pcrPid) << "the PCR moves with the streams";
    // The first entry is the video in every layout here, so its source PID maps to the first
    // output PID.
    EXPECT_EQ(kv::mappedPid(stable.map, static_cast<std::uint16_t>(step.layout->entries[0].pid)), step.pids[0]);

    ASSERT_TRUE(kv::takeStablePmt(still, section, step.kept, false));
    EXPECT_EQ(kvtest::entryPids({still.section.data(), still.sectionLength})[0], 0x30) << "stablepids=1 moves nothing";
  }
}

TEST(StablePids, MovingPidsComeRoundAfterTheLastBlockAndPassOverExtraPids) {
  struct Case {
    std::uint16_t offset;
    std::vector<std::uint16_t> kept;
    std::uint16_t next;
  };
  std::vector<std::uint16_t> everyBlock;
  // One kept PID, 0x50 past each offset, lies inside every one of the kPidBlocks blocks, so no
  // block is free.
  for (std::uint16_t block = 0; block < kv::kPidBlocks; ++block) everyBlock.push_back(static_cast<std::uint16_t>(block * 0x100 + 0x50));
  // Offsets step by 0x100 and wrap from 0x1F00 to 0. A block is passed over when a kept PID lies
  // 0x2F to 0x7F past its offset, and when every block is taken the offset stays where it was.
  const Case cases[] = {
      {0x0000, {}, 0x0100},
      {0x1E00, {}, 0x1F00},
      {0x1F00, {}, 0x0000},
      {0x1F00, {0x002F, 0x017F}, 0x0200},  // both ends of the block count
      {0x0000, {0x012F, 0x0230}, 0x0300},
      {0x0000, {0x0100, 0x0180, 0x1FFF}, 0x0100},  // outside the block's PIDs
      {0x0300, everyBlock, 0x0300},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kv::nextPidOffset(c.offset, c.kept), c.next) << std::hex << c.offset;
  }
  // The PIDs of the highest block end at 0x1F7F.
  EXPECT_LT(0x7F + 0x1F00, kv::kNullPid) << "the last block ends below the null PID";
}

}  // namespace
