// The one classification of elementary streams, as the CA PMT reader (no descriptors, private
// data by its PID) and a PMT section (private data by its descriptors) see it, with and without
// today's codecs.
#include <gtest/gtest.h>

#include "psi/stream_kind.h"
#include "section_builder.h"

namespace {

using kv::StreamKind;
using kvtest::Bytes;
using kvtest::otherDescriptor;

constexpr StreamKind kVideo = StreamKind::video;
constexpr StreamKind kAudio = StreamKind::audio;
constexpr StreamKind kOther = StreamKind::other;

TEST(StreamKindTest, OneTableThreeReaders) {
  struct Case {
    std::uint8_t type;
    std::uint16_t pid;
    Bytes descriptors;
    StreamKind caPmt;        // CA PMT message, modernstreams 0 (descriptors are never passed)
    StreamKind caPmtModern;  // CA PMT message, modernstreams 1
    StreamKind pmt;          // PMT section, modernstreams 0
    StreamKind pmtModern;    // PMT section, modernstreams 1 (and stable PIDs)
  };
  const Case cases[] = {
      {0x01, 0x100, {}, kVideo, kVideo, kVideo, kVideo},
      {0x02, 0x100, {}, kVideo, kVideo, kVideo, kVideo},
      {0x1B, 0x100, {}, kOther, kVideo, kOther, kVideo},
      {0x24, 0x100, {}, kOther, kVideo, kOther, kVideo},
      {0x10, 0x100, {}, kOther, kVideo, kOther, kVideo},
      {0x03, 0x100, {}, kAudio, kAudio, kAudio, kAudio},
      {0x04, 0x100, {}, kAudio, kAudio, kAudio, kAudio},
      {0x0F, 0x100, {}, kOther, kAudio, kOther, kAudio},
      {0x11, 0x100, {}, kOther, kAudio, kOther, kAudio},
      {0x81, 0x100, {}, kOther, kAudio, kOther, kAudio},
      {0x87, 0x100, {}, kOther, kAudio, kOther, kAudio},
      // Private data: the CA PMT reader goes by the PID, a PMT by the descriptor naming the codec.
      {0x06, 81, {}, kAudio, kAudio, kOther, kOther},
      {0x06, 80, {}, kOther, kOther, kOther, kOther},
      {0x06, 0x100, otherDescriptor(0x6A, 1), kAudio, kAudio, kOther, kAudio},
      {0x06, 0x100, otherDescriptor(0x7A, 1), kAudio, kAudio, kOther, kAudio},
      {0x06, 0x100, otherDescriptor(0x7B, 1), kAudio, kAudio, kOther, kAudio},
      {0x06, 0x100, otherDescriptor(0x7C, 1), kAudio, kAudio, kOther, kAudio},
      {0x06, 0x40, otherDescriptor(0x6A, 1), kOther, kOther, kOther, kAudio},
      {0x06, 0x100, kvtest::languageDescriptor({"deu"}), kAudio, kAudio, kOther, kOther},
      {0x06, 0x100, otherDescriptor(0x59, 8), kAudio, kAudio, StreamKind::subtitles, StreamKind::subtitles},
      {0x06, 0x100, otherDescriptor(0x56, 5), kAudio, kAudio, StreamKind::teletext, StreamKind::teletext},
      {0x06, 0x100, otherDescriptor(0x46, 5), kAudio, kAudio, StreamKind::teletext, StreamKind::teletext},
      // Teletext that also names AC-3: the sound row comes first in the table.
      {0x06, 0x40, Bytes{0x56, 0, 0x6A, 0}, kOther, kOther, StreamKind::teletext, kAudio},
      {0x06, 0x40, Bytes{0x0A, 4, 'e', 'n', 'g', 0, 0x7C, 0}, kOther, kOther, kOther, kAudio},  // the second counts
      {0x06, 0x40, Bytes{0x6A, 9}, kOther, kOther, kOther, kAudio},  // cut short, still names AC-3
      {0x06, 0x40, Bytes{0x0A, 40, 0x6A, 0}, kOther, kOther, kOther, kOther},  // nothing after a length past the end
      {0x06, 0x40, Bytes{0x0A, 0, 0x6A}, kOther, kOther, kOther, kOther},  // a lone tag byte is no descriptor
      {0x05, 0x100, {}, kOther, kOther, kOther, kOther},
      {0x00, 0x100, {}, kOther, kOther, kOther, kOther},
  };
  using kv::StreamSource;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " PID " << c.pid << " with "
                                    << c.descriptors.size() << " descriptor bytes");
    EXPECT_EQ(kv::classifyStream({StreamSource::caPmt, false}, c.type, c.pid, {}), c.caPmt);
    EXPECT_EQ(kv::classifyStream({StreamSource::caPmt, true}, c.type, c.pid, {}), c.caPmtModern);
    EXPECT_EQ(kv::classifyStream({StreamSource::pmt, false}, c.type, c.pid, c.descriptors), c.pmt);
    EXPECT_EQ(kv::classifyStream({StreamSource::pmt, true}, c.type, c.pid, c.descriptors), c.pmtModern);
  }
}

}  // namespace
