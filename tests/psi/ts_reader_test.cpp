// The one reader of TS packet fields: each field from its own bits, the adaptation field and
// the PCR, and nothing read past the bytes held (short or cut packets, lengths that overrun).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "psi/ts_reader.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A packet of `held` bytes starting with `start`, the rest 0xFF stuffing.
Bytes packet(Bytes start, std::size_t held = kv::kTsPacketSize) {
  // resize both pads and cuts: withPcr's 12 bytes, held at 11, lose the last PCR byte.
  start.resize(held, 0xFF);
  return start;
}

TEST(TsReaderTest, FieldsFromTheirOwnBits) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok, synced;
    std::uint16_t pid;
    bool unitStart, transportError;
    std::uint8_t scrambling, adaptationControl, counter;
    std::size_t payloadOffset;
    bool discontinuity;
    std::optional<std::uint64_t> pcr;
  };
  // Discontinuity, random access and PCR flags; PCR base 0x1'2345'6789 (33 bits), extension 0x123.
  const Bytes pcrField{0x07, 0xD0, 0x91, 0xA2, 0xB3, 0xC4, 0xFF, 0x23};
  // PID 0x100, adaptation_field_control 3 and continuity_counter 5. In the field, 0x91A2B3C4
  // shifted left by one with the top bit of 0xFF gives the base 0x123456789. That byte's low bit
  // with 0x23 gives the extension 0x123, and the six bits between are set.
  Bytes withPcr{0x47, 0x01, 0x00, 0x35};
  withPcr.insert(withPcr.end(), pcrField.begin(), pcrField.end());
  // The PCR in 27 MHz units: the base times 300 plus the extension.
  const std::uint64_t pcrValue = 0x123456789ull * 300 + 0x123;
  // payloadOffset skips the header, the length byte and the field: 4 + 1 + 7 = 12 with the PCR. It
  // stops at 188, or at the bytes held, when the length overruns, and stays 4 whatever byte 4
  // holds when the control bits name no field. The PCR is read only when both the field and the
  // bytes held reach its six bytes.
  const Case cases[] = {
      {"payload only, every header bit set", packet({0x47, 0xFF, 0xFF, 0xDF}), true, true, 0x1FFF, true, true, 3, 1, 0x0F, 4,
       false, std::nullopt},
      {"payload only, no bit set", packet({0x47, 0x00, 0x00, 0x10}), true, true, 0, false, false, 0, 1, 0, 4, false,
       std::nullopt},
      {"PID high bits beside the flags", packet({0x47, 0x52, 0x01, 0x17}), true, true, 0x1201, true, false, 0, 1, 7, 4,
       false, std::nullopt},
      {"adaptation and payload with a PCR", packet(withPcr), true, true, 0x100, false, false, 0, 3, 5, 12, true, pcrValue},
      {"adaptation only: no payload", packet({0x47, 0x01, 0x00, 0x20, 183, 0x00}), true, true, 0x100, false, false, 0, 2, 0,
       188, false, std::nullopt},
      {"empty adaptation field: no flags read", packet({0x47, 0x01, 0x00, 0x30, 0, 0x90}), true, true, 0x100, false, false, 0,
       3, 0, 5, false, std::nullopt},
      {"adaptation length past the packet", packet({0x47, 0x01, 0x00, 0x30, 200, 0x00}), true, true, 0x100, false, false, 0,
       3, 0, 188, false, std::nullopt},
      {"PCR flag with a field too short for it", packet({0x47, 0x01, 0x00, 0x30, 6, 0x10}), true, true, 0x100, false, false,
       0, 3, 0, 11, false, std::nullopt},
      {"PCR flag without the adaptation bit", packet({0x47, 0x01, 0x00, 0x10, 7, 0x10}), true, true, 0x100, false, false, 0,
       1, 0, 4, false, std::nullopt},
      {"no sync byte: fields still read", packet({0x00, 0x40, 0x11, 0x1A}), true, false, 0x11, true, false, 0, 1, 0x0A, 4,
       false, std::nullopt},
      {"PCR cut off by the bytes held", packet(withPcr, 11), true, true, 0x100, false, false, 0, 3, 5, 11, true, std::nullopt},
      {"adaptation field cut off", packet({0x47, 0x01, 0x00, 0x30}, 4), true, true, 0x100, false, false, 0, 3, 0, 4, false,
       std::nullopt},
      {"header cut off", Bytes{0x47, 0x41, 0x00}, false, true, 0x100, true, false, 0, 0, 0, 3, false, std::nullopt},
      {"nothing held", Bytes{}, false, false, 0, false, false, 0, 0, 0, 0, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A reader over fewer than four bytes reports ok false but still reads what it holds: three
    // bytes give PID 0x100 and unit start, with the control bits and counter at 0.
    const kv::TsReader reader{c.bytes};
    EXPECT_EQ(reader.ok(), c.ok);
    EXPECT_EQ(reader.synced(), c.synced);
    EXPECT_EQ(reader.pid(), c.pid);
    EXPECT_EQ(reader.unitStart(), c.unitStart);
    EXPECT_EQ(reader.transportError(), c.transportError);
    EXPECT_EQ(reader.scrambling(), c.scrambling);
    EXPECT_EQ(reader.adaptationControl(), c.adaptationControl);
    // hasPayload and hasAdaptation are the low and high bits of adaptation_field_control.
    EXPECT_EQ(reader.hasPayload(), (c.adaptationControl & 1) != 0);
    EXPECT_EQ(reader.hasAdaptation(), (c.adaptationControl & 2) != 0);
    EXPECT_EQ(reader.continuityCounter(), c.counter);
    EXPECT_EQ(reader.payloadOffset(), c.payloadOffset);
    EXPECT_EQ(reader.discontinuity(), c.discontinuity);
    EXPECT_EQ(reader.pcr(), c.pcr);
  }
}

// What the header writer puts in, the reader takes out, for every PID and counter.
TEST(TsReaderTest, ReadsBackWhatTheHeaderWriterWrote) {
  // Runs every one of the 0x2000 PIDs, with counter, unit start and scrambling varied alongside.
  // Adaptation 1 means payload only, so each header is the 4 bytes that makeTsHeader returns.
  kv::TsPacket out{};
  for (std::uint32_t pid = 0; pid < 0x2000; ++pid) {
    const int counter = static_cast<int>(pid % 16);
    const bool start = pid % 3 == 0;
    ASSERT_EQ(kv::makeTsHeader(out, {.payloadUnitStart = start, .pid = static_cast<std::uint16_t>(pid),
                                     .scrambling = static_cast<std::uint8_t>(pid % 4), .adaptation = 1,
                                     .continuityCounter = counter}),
              4);
    const kv::TsReader reader{out};
    ASSERT_TRUE(reader.synced());
    ASSERT_EQ(reader.pid(), pid);
    ASSERT_EQ(reader.unitStart(), start);
    ASSERT_EQ(reader.scrambling(), pid % 4);
    ASSERT_EQ(reader.continuityCounter(), counter);
    ASSERT_TRUE(reader.hasPayload());
  }
}

}  // namespace
