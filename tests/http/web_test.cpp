// The browser's paths as readRequest routes them, the video type the recordings page decides
// "playable" by, and the escaping of titles into the page.
#include "http/web.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "psi/section_builder.h"

namespace {

using kv::SourceMode;
using kv::WebPath;
using kvtest::Bytes;

struct PathRow {
  const char* target;
  SourceMode mode;
  WebPath path;
};

TEST(WebTest, PathsByModeAndWhatEndsTheirName) {
  const std::vector<PathRow> rows = {
      {"watch HTTP/1.1\r\n", SourceMode::live, WebPath::livePage},
      {"watch HTTP/1.1\r\n", SourceMode::file, WebPath::recordingsPage},
      {"watch?token=x HTTP/1.1\r\n", SourceMode::live, WebPath::livePage},
      {"watch\n", SourceMode::live, WebPath::livePage},
      {"watch", SourceMode::file, WebPath::recordingsPage},
      {"mpegts.js HTTP/1.1\r\n", SourceMode::live, WebPath::playerScript},
      {"mpegts.js HTTP/1.1\r\n", SourceMode::file, WebPath::playerScript},
      {"recordings.js HTTP/1.1\r\n", SourceMode::file, WebPath::recordingsScript},
      {"watch.js HTTP/1.1\r\n", SourceMode::live, WebPath::watchScript},
      {"watch.js HTTP/1.1\r\n", SourceMode::file, WebPath::watchScript},
      {"status.json HTTP/1.1\r\n", SourceMode::live, WebPath::status},
      {"favicon.ico HTTP/1.1\r\n", SourceMode::live, WebPath::favicon},
      // Each port serves its own: the live port has no recordings script, the file port no status.
      {"recordings.js HTTP/1.1\r\n", SourceMode::live, WebPath::none},
      {"status.json HTTP/1.1\r\n", SourceMode::file, WebPath::none},
      // A longer name, another case, live keys and recordings are no browser's paths.
      {"watching HTTP/1.1\r\n", SourceMode::live, WebPath::none},
      {"watch.ts HTTP/1.1\r\n", SourceMode::file, WebPath::none},
      {"Watch HTTP/1.1\r\n", SourceMode::live, WebPath::none},
      {"watch&stablepids=1 HTTP/1.1\r\n", SourceMode::live, WebPath::none},
      {"stablepids=1&browser=1 HTTP/1.1\r\n", SourceMode::live, WebPath::none},
      {" HTTP/1.1\r\n", SourceMode::live, WebPath::none},
      {"", SourceMode::live, WebPath::none},
  };
  for (const PathRow& row : rows) {
    EXPECT_EQ(kv::webPathOf(row.target, row.mode), row.path) << row.target;
  }
}

// One section in one packet on `pid`, after a pointer field of 0, padded with 0xFF.
Bytes packetOf(std::uint16_t pid, const Bytes& section) {
  Bytes packet{0x47, static_cast<std::uint8_t>(0x40 | (pid >> 8)), static_cast<std::uint8_t>(pid & 0xFF), 0x10, 0x00};
  packet.insert(packet.end(), section.begin(), section.end());
  packet.resize(188, 0xFF);
  return packet;
}

// A PAT naming programs {number, PMT PID} in order.
Bytes patOf(std::vector<std::array<std::uint16_t, 2>> programs) {
  Bytes s{0x00, 0xB0, 0x00, 0x04, 0x51, 0xC1, 0x00, 0x00};
  for (const auto& [number, pid] : programs) {
    s.insert(s.end(), {static_cast<std::uint8_t>(number >> 8), static_cast<std::uint8_t>(number & 0xFF),
                       static_cast<std::uint8_t>(0xE0 | (pid >> 8)), static_cast<std::uint8_t>(pid & 0xFF)});
  }
  s.insert(s.end(), 4, 0);  // the CRC is not checked here
  s[2] = static_cast<std::uint8_t>(s.size() - 3);
  return s;
}

Bytes pmtOf(std::vector<kvtest::EsEntry> entries) {
  kvtest::PmtLayout layout;
  layout.entries = std::move(entries);
  return kvtest::buildPmt(layout);
}

Bytes join(std::vector<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(WebTest, FirstVideoTypeOfTheFirstProgram) {
  const Bytes pat = packetOf(0, patOf({{0, 0x10}, {7, 0x100}}));  // program 0 names the NIT
  const Bytes h264 = packetOf(0x100, pmtOf({kvtest::audio(0x102, "deu", 0x0F), kvtest::stream(0x1B, 0x101)}));
  const Bytes mpeg2 = packetOf(0x100, pmtOf({kvtest::stream(0x02, 0x101), kvtest::audio(0x102, "deu")}));
  const Bytes radio = packetOf(0x100, pmtOf({kvtest::audio(0x102, "deu")}));
  Bytes cut = h264;
  cut[7] = 0xB0 | 0x0F;  // a section_length past the packet's end
  Bytes unsynced = join({pat, h264});
  unsynced[188] = 0x00;
  Bytes patOutOfPacket = pat;
  patOutOfPacket[4] = 183;  // the pointer field leads past the packet's last byte
  kvtest::PmtLayout pastTheSection;
  pastTheSection.programInfoLengthOverride = 0xFFF;
  pastTheSection.entries = {kvtest::stream(0x1B, 0x101)};

  EXPECT_EQ(kv::firstVideoStreamType(join({pat, h264})), 0x1B);
  EXPECT_EQ(kv::firstVideoStreamType(join({pat, packetOf(0x1FFF, {}), mpeg2})), 0x02);
  EXPECT_EQ(kv::firstVideoStreamType(join({pat, radio})), std::nullopt);
  EXPECT_EQ(kv::firstVideoStreamType(join({h264, pat})), std::nullopt) << "a PMT before its PAT is not known yet";
  EXPECT_EQ(kv::firstVideoStreamType(join({pat, cut})), std::nullopt);
  EXPECT_EQ(kv::firstVideoStreamType(unsynced), std::nullopt);
  EXPECT_EQ(kv::firstVideoStreamType(Bytes(pat.begin(), pat.begin() + 100)), std::nullopt);
  // Sections that claim more than they hold, last in the bytes so that a read past them leaves the buffer.
  EXPECT_EQ(kv::firstVideoStreamType(join({h264, patOutOfPacket})), std::nullopt);
  EXPECT_EQ(kv::firstVideoStreamType(join({patOutOfPacket, h264})), std::nullopt);
  EXPECT_EQ(kv::firstVideoStreamType(join({pat, packetOf(0x100, kvtest::buildPmt(pastTheSection))})), std::nullopt);
  EXPECT_EQ(kv::firstVideoStreamType(join({packetOf(0, patOf({{0, 0x10}})), h264})), std::nullopt) << "the network only";
}

TEST(WebTest, HtmlEscapeAndItsRoom) {
  std::array<char, 64> out{};
  const std::optional<std::size_t> length = kv::htmlEscape("Tom & Jerry <\"1\"> 'x'", out);
  ASSERT_TRUE(length);
  EXPECT_EQ(std::string(out.data(), *length), "Tom &amp; Jerry &lt;&quot;1&quot;&gt; &#39;x&#39;");
  std::array<char, 8> small{};
  EXPECT_EQ(kv::htmlEscape("a&b", std::span(small).first(6)), std::nullopt) << "an entity never cut";
  EXPECT_EQ(kv::htmlEscape("a&b", std::span(small).first(7)), 7u);
}

}  // namespace
