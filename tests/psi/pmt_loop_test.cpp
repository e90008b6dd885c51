// The elementary stream loop of a PMT section as entries, with what runs into the CRC_32, and the
// descriptor walk.
#include <gtest/gtest.h>

#include <vector>

#include "psi/pmt_loop.h"
#include "section_builder.h"

namespace {

using kvtest::Bytes;
using kvtest::stream;

struct Seen {
  std::size_t offset;
  std::size_t size;
  int type;
  int pid;
  std::size_t descriptorBytes;
  bool complete;
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{" << s.offset << ", " << s.size << ", " << s.type << ", 0x" << std::hex << s.pid << std::dec << ", "
      << s.descriptorBytes << ", " << s.complete << "}";
}

std::vector<Seen> walk(std::span<const std::uint8_t> section, std::size_t& start) {
  kv::PmtLoop loop(section);
  start = loop.start();
  std::vector<Seen> seen;
  kv::PmtEntry entry;
  while (loop.next(entry)) {
    seen.push_back({entry.offset, entry.size, entry.streamType, entry.pid, entry.descriptors.size(), entry.complete});
  }
  return seen;
}

TEST(PmtLoopTest, EntriesUpToTheCrc) {
  struct Case {
    const char* name;
    Bytes section;
    std::size_t start;
    std::vector<Seen> entries;
  };
  const Bytes regular = kvtest::buildPmt({.programDescriptors = kvtest::otherDescriptor(0x09, 4),
                                          .entries = {stream(0x02, 0x100), kvtest::audio(0x101, "eng"),
                                                      stream(0x06, 0x1FFE, kvtest::otherDescriptor(0x56, 0))}});
  kvtest::EsEntry longer = stream(0x03, 0x101, kvtest::otherDescriptor(0x52, 2));
  longer.infoLengthOverride = 10;  // 6 more than it has: 2 into the CRC_32 and 4 past the section
  // The first entry claims none of its 3 descriptor bytes: they start an entry whose fixed bytes
  // reach into the CRC_32.
  kvtest::EsEntry shorter = stream(0x02, 0x100, kvtest::otherDescriptor(0x52, 1));
  shorter.infoLengthOverride = 0;
  const Bytes intoCrc = kvtest::buildPmt({.entries = {shorter}});
  const std::size_t intoCrcSize = 5 + (kv::get16(intoCrc, 20) & 0x0FFFu);  // read from the CRC_32
  Bytes tiny{0x02, 0xB0, 0x05, 0x00, 0x01, 0xC1, 0x00, 0x00};
  const Case cases[] = {
      {"regular", regular, 18,
       {{18, 5, 0x02, 0x100, 0, true}, {23, 11, 0x03, 0x101, 6, true}, {34, 7, 0x06, 0x1FFE, 2, true}}},
      {"the last entry runs into the CRC", kvtest::buildPmt({.entries = {stream(0x02, 0x100), longer}}), 12,
       {{12, 5, 0x02, 0x100, 0, true}, {17, 15, 0x03, 0x101, 4, false}}},
      {"fixed bytes reaching into the CRC", intoCrc, 12,
       {{12, 5, 0x02, 0x100, 0, true}, {17, intoCrcSize, 0x52, 0x0155, 0, false}}},
      {"program_info_length past the CRC", kvtest::buildPmt({.programInfoLengthOverride = 0xFFF, .entries = {stream(0x02, 0x100)}}),
       17 + 4, {}},
      {"no entries", kvtest::buildPmt({}), 12, {}},
      {"no program_info_length", tiny, 8, {}},
      {"shorter than a CRC", Bytes{0x02, 0xB0}, 2, {}},
      {"empty", Bytes{}, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t start = 0;
    EXPECT_EQ(walk(c.section, start), c.entries);
    EXPECT_EQ(start, c.start);
  }
}

TEST(PmtLoopTest, DescriptorWalk) {
  struct Case {
    Bytes loop;
    std::vector<std::pair<int, std::size_t>> descriptors;  // tag, data bytes held
  };
  const Case cases[] = {
      {{0x0A, 4, 'e', 'n', 'g', 0, 0x52, 0}, {{0x0A, 4}, {0x52, 0}}},
      {{0x0A, 4, 'e', 'n', 'g', 0, 0x52, 9, 1, 0x7C}, {{0x0A, 4}, {0x52, 2}}},  // the length past the end takes the rest
      {{0x0A, 4, 'e', 'n', 'g', 0, 0x7C}, {{0x0A, 4}}},                         // a lone tag byte is none
      {{0x6A, 9}, {{0x6A, 0}}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    kv::ByteReader reader(c.loop);
    kv::Descriptor descriptor;
    std::vector<std::pair<int, std::size_t>> seen;
    while (kv::nextDescriptor(reader, descriptor)) seen.emplace_back(descriptor.tag, descriptor.data.size());
    EXPECT_EQ(seen, c.descriptors) << c.loop.size() << " bytes";
  }
}

}  // namespace
