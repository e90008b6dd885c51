// TS header, CRC-32/MPEG-2, PAT section and packet; the byte helpers and PsiState.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/hex_match.h"
#include "psi/bytes.h"
#include "psi/crc32.h"
#include "psi/pat.h"
#include "psi/psi_state.h"
#include "psi/stable_pids.h"
#include "psi/ts_packet.h"
#include "section_builder.h"

namespace {

using kvtest::bytesEqual;
using kvtest::fromHex;

// Views the characters as bytes without copying; the span is valid only as long as the text it
// views.
std::span<const std::uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(PatTest, WorkedExampleByteForByte) {
  kv::TsPacket packet{};
  ASSERT_EQ(kv::makePatPacket(packet, 3, 1, 1, 0x0100), 188);
  // Header with start flag, PID 0 and counter 3; pointer field 0; table_id 0; section_length 13;
  // transport_stream_id 0x0451 (1105); version byte 0x03; section numbers 0; program 1; PMT PID
  // 0x100 behind three reserved 1 bits; CRC_32. The other 167 of the 188 bytes are 0xFF.
  std::vector<std::uint8_t> expected =
      fromHex("47 40 00 13 00 00 B0 0D 04 51 03 00 00 00 01 E1 00 19 76 15 1B");
  expected.insert(expected.end(), 167, 0xFF);
  EXPECT_TRUE(bytesEqual(packet, expected));
}

TEST(PatTest, PacketWithCounterZeroBegins) {
  kv::TsPacket packet{};
  ASSERT_EQ(kv::makePatPacket(packet, 0, 1, 1, 0x0100), 188);
  EXPECT_TRUE(bytesEqual(std::span(packet).first(10), fromHex("47 40 00 10 00 00 B0 0D 04 51")));
}

TEST(PatTest, SectionIs16BytesWithZeroCrcOverAll) {
  std::array<std::uint8_t, 16> section{};
  // The section is 3 bytes up to and including section_length plus the 13 it counts; bytes 10 and
  // 11 hold 0xE000 | 0x1ABC, and a CRC over a section that ends in its own CRC_32 comes out 0.
  ASSERT_EQ(kv::makePatSection(section, 1105, 7, 0x1234, 0x1ABC), 16);
  EXPECT_EQ(section[3], 0x04);
  EXPECT_EQ(section[4], 0x51);
  EXPECT_EQ(section[8], 0x12);
  EXPECT_EQ(section[9], 0x34);
  EXPECT_EQ(section[10], 0xFA);
  EXPECT_EQ(section[11], 0xBC);
  EXPECT_EQ(kv::crc32Mpeg(section), 0u);
}

TEST(PatTest, VersionByte) {
  struct Case {
    int version;
    std::uint8_t byte;
  };
  // The byte is ((version << 1) | 1) & 0xFF: 32 gives 0x41 and 200 gives (400 & 0xFF) | 1 = 0x91,
  // so versions above 31 reach the bits above the 5-bit field.
  for (Case c : {Case{0, 0x01}, Case{1, 0x03}, Case{31, 0x3F}, Case{32, 0x41}, Case{200, 0x91},
                 Case{255, 0xFF}}) {
    std::array<std::uint8_t, 16> section{};
    kv::makePatSection(section, 1105, c.version, 1, 0x100);
    EXPECT_EQ(section[5], c.byte) << "version " << c.version;
    kv::TsPacket packet{};
    kv::makePatPacket(packet, 0, c.version, 1, 0x100);
    // In the packet the section starts after the 4-byte header and the pointer field, so its byte
    // 5 is packet byte 10 and the section spans packet bytes 5 to 20.
    EXPECT_EQ(packet[10], c.byte) << "packet version " << c.version;
    EXPECT_EQ(kv::crc32Mpeg(std::span(packet).subspan(5, 16)), 0u);
  }
  // The packet takes the low 8 bits of a 16-bit patVersion: 256 + 32 acts as 32.
  kv::TsPacket packet{};
  kv::makePatPacket(packet, 0, 256 + 32, 1, 0x100);
  EXPECT_EQ(packet[10], 0x41);
}

TEST(PatTest, ShortOutputWritesNothing) {
  std::array<std::uint8_t, 187> small{};
  small.fill(0xAA);
  // A packet needs 188 bytes, a section 16 and a header 4; one byte short returns 0, and the 0xAA
  // check shows the packet output is left unwritten.
  EXPECT_EQ(kv::makePatPacket(small, 0, 1, 1, 0x100), 0);
  std::array<std::uint8_t, 15> smallSection{};
  EXPECT_EQ(kv::makePatSection(smallSection, 1105, 1, 1, 0x100), 0);
  for (std::uint8_t b : small) ASSERT_EQ(b, 0xAA);
  std::array<std::uint8_t, 3> header{};
  EXPECT_EQ(kv::makeTsHeader(header, {.payloadUnitStart = true}), 0);
}

TEST(TsHeaderTest, Cases) {
  struct Case {
    kv::TsHeader header;
    const char* bytes;
  };
  const Case cases[] = {
      {{.payloadUnitStart = true, .pid = 0, .continuityCounter = 3}, "47 40 00 13"},
      {{.pid = 0x100}, "47 01 00 10"},
      {{.payloadUnitStart = true, .pid = 0x1FFF, .continuityCounter = 16}, "47 5F FF 10"},  // counter 16 -> 0
      {{.pid = 0x1FFF, .continuityCounter = 0x1F}, "47 1F FF 1F"},                        // counter 0x1F -> 0xF
      {{.pid = 0x0042, .scrambling = 3, .adaptation = 3, .continuityCounter = 9}, "47 00 42 F9"},
      {{.pid = 0x0042, .scrambling = 2, .adaptation = 2}, "47 00 42 A0"},
      // Values beyond their field keep to their own bits: no start flag, error or priority bit
      // from a PID above 0x1FFF, no scrambling from an adaptation above 3.
      {{.pid = 0xFFFF}, "47 1F FF 10"},
      {{.pid = 0x2042, .scrambling = 4, .adaptation = 5, .continuityCounter = 2}, "47 00 42 12"},
  };
  // Byte 3 is scrambling << 6 | adaptation << 4 | counter, each masked to its width: 3, 3 and 9
  // give 0xF9.
  for (const Case& c : cases) {
    std::array<std::uint8_t, 4> out{};
    EXPECT_EQ(kv::makeTsHeader(out, c.header), 4);
    EXPECT_TRUE(bytesEqual(out, fromHex(c.bytes))) << c.bytes;
  }
}

TEST(Crc32Test, CheckValueEmptyAndWholeSection) {
  // 0x0376E6E7 is the standard check value of CRC-32/MPEG-2 for "123456789"; empty input returns
  // the initial value 0xFFFFFFFF, as there is no final XOR.
  EXPECT_EQ(kv::crc32Mpeg(asBytes("123456789")), 0x0376E6E7u);
  EXPECT_EQ(kv::crc32Mpeg({}), 0xFFFFFFFFu);
  std::vector<std::uint8_t> pmt = kvtest::buildPmt(
      {.entries = {kvtest::audio(0x101, "eng"), kvtest::audio(0x102, "deu", 4)}});
  EXPECT_EQ(kv::crc32Mpeg(pmt), 0u);
  // A single flipped bit inside the section must break the zero result.
  pmt[13] ^= 0x01;
  EXPECT_NE(kv::crc32Mpeg(pmt), 0u);
}

TEST(PsiStateTest, EmitPatPacketFollowsTheRule) {
  kv::PsiState state{.patCounter = 14, .patVersion = 1, .programNumber = 1, .pmtpid = 0x100};
  std::array<std::uint8_t, 6 * 188> ring{};
  std::size_t written = 0;
  // Four packets from counter 14: byte 3 is 0x10 | (counter & 0x0F), giving 0x1E, 0x1F, 0x10 and
  // 0x11, and patCounter ends at 18.
  for (int i = 0; i < 4; ++i) {
    written += static_cast<std::size_t>(kv::emitPatPacket(std::span(ring).subspan(written), state, false));
  }
  EXPECT_EQ(written, 4u * 188u);
  EXPECT_EQ(ring[3], 0x1E);
  EXPECT_EQ(ring[188 + 3], 0x1F);
  EXPECT_EQ(ring[2 * 188 + 3], 0x10);
  EXPECT_EQ(ring[3 * 188 + 3], 0x11);
  EXPECT_EQ(state.patCounter, 18);
  kv::TsPacket worked{};
  kv::makePatPacket(worked, 1, 1, 1, 0x100);
  // The fourth packet used counter 17, whose low 4 bits are 1, so it equals the packet made with
  // counter 1.
  EXPECT_TRUE(bytesEqual(std::span(ring).subspan(3 * 188, 188), worked));
  // The counter wraps at 65536 without a jump in its low 4 bits.
  state.patCounter = 0xFFFF;
  kv::emitPatPacket(std::span(ring).subspan(4 * 188), state, false);
  EXPECT_EQ(ring[4 * 188 + 3], 0x1F);
  EXPECT_EQ(state.patCounter, 0);
  // With stable PIDs the PAT names the connection's program and PMT PID, whatever is tuned.
  kv::emitPatPacket(std::span(ring).subspan(5 * 188), state, true);
  // patCounter wrapped to 0 just above, hence counter 0 in the expected packet.
  kv::makePatPacket(worked, 0, 1, kv::kStableProgramNumber, kv::kStablePmtPid);
  EXPECT_TRUE(bytesEqual(std::span(ring).subspan(5 * 188, 188), worked));
}

// The state at start: the first PAT counts from 0 and names no program until a CA PMT
// message has come, and no PMT section is held to insert at a lap.
TEST(PsiStateTest, TheStartStateGivesTheFirstPatAndNoSection) {
  kv::PsiState state;
  kv::TsPacket first{};
  ASSERT_EQ(kv::emitPatPacket(first, state, false), 188);
  kv::TsPacket expected{};
  // The default state gives counter, version, program number and PMT PID all 0.
  kv::makePatPacket(expected, 0, 0, 0, 0);
  EXPECT_TRUE(bytesEqual(first, expected));
  EXPECT_EQ(state.pmtSectionLength, 0);
}

TEST(BytesTest, BigEndianHelpers) {
  std::array<std::uint8_t, 8> b{};
  kv::put16(b, 1, 0xABCD);
  kv::put32(b, 3, 0x01020304);
  kv::put8(b, 7, 0xEE);
  EXPECT_TRUE(bytesEqual(b, fromHex("00 AB CD 01 02 03 04 EE")));
  EXPECT_EQ(kv::get8(b, 1), 0xAB);
  EXPECT_EQ(kv::get16(b, 1), 0xABCD);
  EXPECT_EQ(kv::get32(b, 3), 0x01020304u);
}

TEST(BytesTest, ByteReaderStopsAtTheRealEndWithAStickyError) {
  std::vector<std::uint8_t> data = fromHex("9F 80 32 05 01 02 03 04 05 AA");
  kv::ByteReader reader(data);
  EXPECT_EQ(reader.u24(), 0x9F8032u);
  std::uint8_t length = reader.u8();
  // sub takes the next 5 bytes (01 to 05) as its own reader and moves the parent past them, so the
  // parent's next byte is 0xAA.
  kv::ByteReader body = reader.sub(length);
  EXPECT_EQ(body.u16(), 0x0102);
  EXPECT_EQ(body.u8(), 0x03);
  EXPECT_EQ(body.remaining(), 2u);
  EXPECT_EQ(body.u32(), 0u);  // only 2 left: fails, reads nothing
  EXPECT_FALSE(body.ok());
  EXPECT_EQ(body.u8(), 0u);  // sticky
  EXPECT_EQ(body.remaining(), 2u);
  EXPECT_TRUE(reader.ok());
  EXPECT_EQ(reader.u8(), 0xAA);
  EXPECT_TRUE(reader.atEnd());
  EXPECT_TRUE(reader.ok());
  EXPECT_TRUE(reader.bytes(0).empty());
  EXPECT_TRUE(reader.ok());
  // Reading zero bytes at the end succeeds; skipping one byte past it sets the error.
  reader.skip(1);
  EXPECT_FALSE(reader.ok());

  kv::ByteReader shortReader{std::span<const std::uint8_t>(data).first(3)};
  // Asking for 5 of 3 bytes fails both readers and leaves the part empty.
  kv::ByteReader part = shortReader.sub(5);
  EXPECT_FALSE(shortReader.ok());
  EXPECT_FALSE(part.ok());
  EXPECT_EQ(part.remaining(), 0u);
}

}  // namespace
