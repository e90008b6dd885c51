// The channel's name: the tuned service's entry found in a broadcast SDT section (and every way
// such a section can be unusable), the one-service SDT built from it byte for byte, its version
// across zaps and changes, and its packets on PID 0x11.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/hex_match.h"
#include "psi/bytes.h"
#include "psi/crc32.h"
#include "psi/sdt.h"
#include "psi/ts_reader.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// service_descriptor: service_type 1, provider, name.
Bytes serviceDescriptor(const std::string& provider, const std::string& name) {
  // The length byte counts service_type and the two one-byte string lengths plus both strings: for
  // FFmpeg and Alpha, 3 + 6 + 5 = 14, the 0x0E that the byte-for-byte test expects.
  Bytes d{0x48, static_cast<std::uint8_t>(3 + provider.size() + name.size()), 0x01,
          static_cast<std::uint8_t>(provider.size())};
  d.insert(d.end(), provider.begin(), provider.end());
  d.push_back(static_cast<std::uint8_t>(name.size()));
  d.insert(d.end(), name.begin(), name.end());
  return d;
}

// One entry to write: its service_id and the raw bytes of its descriptor loop. An empty loop gives
// an entry with descriptors_loop_length 0, as service 3 in kServices has.
struct Service {
  std::uint16_t id;
  Bytes descriptors;
};

// An SDT section: header, entries (EIT flags 0xFD, running 4, free_CA 0), length, CRC last.
Bytes sdtSection(const std::vector<Service>& services, std::uint8_t tableId = 0x42, bool current = true) {
  // The length bytes at 1 and 2 stay zero until the entries are in. transport_stream_id is 0x0451
  // (1105) and original_network_id is 0x0085. The version byte is 0xCF when current (reserved
  // 0xC0, version 7, current 1) and 0xCE when not.
  Bytes s{tableId, 0, 0, 0x04, 0x51, static_cast<std::uint8_t>(0xC0 | (7 << 1) | (current ? 1 : 0)), 0, 0, 0x00, 0x85, 0xFF};
  for (const Service& service : services) {
    s.push_back(static_cast<std::uint8_t>(service.id >> 8));
    s.push_back(static_cast<std::uint8_t>(service.id & 0xFF));
    s.push_back(0xFD);
    // 0x80 puts running_status 4 in the top three bits with free_CA_mode 0, and the low nibble
    // holds bits 8 to 11 of the loop length.
    s.push_back(static_cast<std::uint8_t>(0x80 | (service.descriptors.size() >> 8)));
    s.push_back(static_cast<std::uint8_t>(service.descriptors.size() & 0xFF));
    s.insert(s.end(), service.descriptors.begin(), service.descriptors.end());
  }
  // section_length counts from after the three header bytes through the four CRC bytes still to
  // come: kServices gives 62 bytes here, so the length is 63.
  const std::size_t length = s.size() + 4 - 3;
  s[1] = static_cast<std::uint8_t>(0xF0 | (length >> 8));
  s[2] = static_cast<std::uint8_t>(length & 0xFF);
  // The CRC is taken only once the length is in place, since it covers the whole section so far;
  // it is appended most significant byte first.
  const std::uint32_t crc = kv::crc32Mpeg(s);
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<std::uint8_t>(crc >> shift));
  return s;
}

// Turns the spans that serviceNames gives back into strings, so EXPECT_EQ can compare and print
// them.
std::string text(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

const std::vector<Service> kServices = {
    {1, serviceDescriptor("FFmpeg", "Alpha")},
    {2, serviceDescriptor("ARD", "Das Erste HD")},
    {3, {}},
};

TEST(Sdt, TheServicesEntryIsFoundOnlyInASoundCurrentActualSection) {
  const Bytes sound = sdtSection(kServices);
  Bytes badCrc = sound;
  // Byte 20 is the first letter of service 1's provider name, so only the CRC tells this section
  // apart from the sound one.
  badCrc[20] ^= 0x01;
  Bytes pastEnd = sound;
  pastEnd[15] = 0xFF;  // the first descriptor loop runs past the section (CRC made right again)
  // Byte 15 is the low byte of service 1's descriptors_loop_length, now 0x0FF = 255 against a
  // 63-byte section. The old CRC is dropped and a new one appended, so the overrun alone makes the
  // section malformed.
  pastEnd.resize(pastEnd.size() - 4);
  const std::uint32_t crc = kv::crc32Mpeg(pastEnd);
  for (int shift = 24; shift >= 0; shift -= 8) pastEnd.push_back(static_cast<std::uint8_t>(crc >> shift));
  Bytes withTrailer = sound;
  withTrailer.insert(withTrailer.end(), 100, 0xFF);  // bytes after the section do not count
  struct Case {
    const char* name;
    Bytes section;
    std::uint16_t service;
    kv::SdtOutcome outcome;
  };
  // An empty span counts as notActual. Three bytes with a section_length of 0 count as malformed,
  // and so does a 20-byte cut of the 66-byte section.
  const Case cases[] = {
      {"the service", sound, 2, kv::SdtOutcome::found},
      {"with bytes after it", withTrailer, 2, kv::SdtOutcome::found},
      {"another section's service", sound, 9, kv::SdtOutcome::absent},
      {"the other transport stream's table", sdtSection(kServices, 0x46), 2, kv::SdtOutcome::notActual},
      {"not yet current", sdtSection(kServices, 0x42, false), 2, kv::SdtOutcome::notActual},
      {"a wrong CRC", badCrc, 2, kv::SdtOutcome::malformed},
      {"a descriptor loop past the end", pastEnd, 2, kv::SdtOutcome::malformed},
      {"cut short", Bytes(sound.begin(), sound.begin() + 20), 2, kv::SdtOutcome::malformed},
      {"three bytes", Bytes{0x42, 0xF0, 0x00}, 2, kv::SdtOutcome::malformed},
      {"nothing", Bytes{}, 2, kv::SdtOutcome::notActual},
  };
  for (const Case& c : cases) {
    kv::ServiceEntry entry;
    EXPECT_EQ(kv::findSdtService(c.section, c.service, entry), c.outcome) << c.name;
    // Entry fields are only checked when the outcome is found.
    if (c.outcome != kv::SdtOutcome::found) continue;
    // 0x0085 comes from bytes 8 and 9 of the section header, not from the service's own bytes.
    EXPECT_EQ(entry.originalNetworkId, 0x0085) << c.name;
    const kv::ServiceNames names = kv::serviceNames(entry);
    EXPECT_EQ(text(names.provider), "ARD") << c.name;
    EXPECT_EQ(text(names.name), "Das Erste HD") << c.name;
  }
  kv::ServiceEntry bare;
  // Service 3 has an empty descriptor loop yet is still found; its names then come back empty.
  ASSERT_EQ(kv::findSdtService(sound, 3, bare), kv::SdtOutcome::found);
  EXPECT_TRUE(kv::serviceNames(bare).name.empty()) << "no service_descriptor";
}

TEST(Sdt, TheOneServiceSectionByteForByte) {
  kv::ServiceEntry entry;
  ASSERT_EQ(kv::findSdtService(sdtSection(kServices), 1, entry), kv::SdtOutcome::found);
  std::array<std::uint8_t, kv::kSdtSectionMax> out{};
  // Writes one section for service_id 7, with transport_stream_id 1105 and version 5, carrying the
  // entry's descriptors and original_network_id. It returns the length including the CRC.
  const std::size_t length = kv::makeSdtSection(out, 1105, 5, 7, entry);
  // 32 bytes come before the CRC: 11 of header, 5 of entry and the 16-byte service_descriptor. The
  // version byte 0xCB is 0xC0 | 5 << 1 | 1.
  const Bytes expected = {
      0x42, 0xF0, 0x21,        // table_id, section_length 33
      0x04, 0x51,              // transport_stream_id 1105, as the PAT's
      0xCB, 0x00, 0x00,        // version 5, current; section 0 of 0
      0x00, 0x85, 0xFF,        // original_network_id from the broadcast
      0x00, 0x07, 0xFD,        // service_id 7, EIT flags as broadcast
      0x80, 0x10,              // running, descriptors_loop_length 16
      0x48, 0x0E, 0x01, 0x06, 'F', 'F', 'm', 'p', 'e', 'g', 0x05, 'A', 'l', 'p', 'h', 'a',
  };
  // 36 is the 32 bytes plus the four CRC bytes, the same figure that section_length 33 + 3 gives.
  ASSERT_EQ(length, expected.size() + 4);
  EXPECT_TRUE(kvtest::bytesEqual(std::span<const std::uint8_t>(out.data(), expected.size()), expected));
  // Run over a section with its own CRC at the end, CRC-32/MPEG-2 comes to 0, so this checks the
  // appended CRC.
  EXPECT_EQ(kv::crc32Mpeg(std::span<const std::uint8_t>(out.data(), length)), 0u);
  kv::ServiceEntry back;
  EXPECT_EQ(kv::findSdtService(std::span<const std::uint8_t>(out.data(), length), 7, back), kv::SdtOutcome::found);
  // The entry read back under service_id 7 compares equal to the one read under service_id 1.
  EXPECT_TRUE(back == entry);
  // A 20-byte buffer cannot hold the 36 bytes, and the call returns 0 for it.
  EXPECT_EQ(kv::makeSdtSection(std::span<std::uint8_t>(out.data(), 20), 1105, 5, 7, entry), 0u) << "too little room";
}

TEST(Sdt, ItsVersionMovesOnAtEveryZapAndEveryChangeAndItsPacketsCountOn) {
  kv::SdtState state;
  // 9400 bytes is room for 50 packets of 188.
  std::vector<std::uint8_t> out(9400);
  EXPECT_EQ(kv::emitSdtPackets(state, out, 1), 0) << "nothing before the entry";

  const Bytes first = sdtSection(kServices);
  EXPECT_FALSE(kv::takeSdtSection(state, first, 9)) << "not the tuned service";
  EXPECT_TRUE(kv::takeSdtSection(state, first, 2));
  EXPECT_EQ(state.version, 0);
  // A section whose entry matches the stored one returns false and leaves the version at 0.
  EXPECT_FALSE(kv::takeSdtSection(state, first, 2)) << "the same entry again";
  EXPECT_TRUE(kv::takeSdtSection(state, sdtSection({{2, serviceDescriptor("ARD", "Das Erste")}}), 2));
  EXPECT_EQ(state.version, 1) << "a changed name";
  // Forgetting the service moves the version on by itself, and the stored entry no longer goes
  // out.
  kv::forgetSdtService(state);
  EXPECT_EQ(state.version, 2) << "a zap";
  EXPECT_EQ(kv::emitSdtPackets(state, out, 1), 0) << "the old service's name is not sent for the new one";
  EXPECT_TRUE(kv::takeSdtSection(state, first, 1));
  // The first entry taken after the zap keeps version 2, because forgetting the service already
  // moved it.
  EXPECT_EQ(state.version, 2);

  // 18 packets run the continuity counter past 15, so the wrap back to 0 is seen. The counter
  // starts at 0 for this state and carries over from call to call.
  for (int packet = 0; packet < 18; ++packet) {
    ASSERT_EQ(kv::emitSdtPackets(state, out, 1), 188);
    const kv::TsReader fields{out};
    EXPECT_TRUE(fields.synced());
    EXPECT_EQ(fields.pid(), 0x11);
    EXPECT_EQ(fields.continuityCounter(), packet % 16);
    EXPECT_EQ(out[4], 0x00) << "pointer_field";
    EXPECT_EQ(out[5], 0x42);
    // out[10] is section byte 5 (after the 4-byte header and the pointer_field), whose bits 1 to 5
    // carry version 2.
    EXPECT_EQ((out[10] >> 1) & 0x1F, 2);
  }
}

}  // namespace
