// The stream's status as /status.json gives it: one JSON object, the broadcast's texts made safe,
// only the writers with a client as viewers, and a status that does not fit written not at all.
#include "process/stream_status.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "psi/section_builder.h"

namespace {

TEST(StreamStatusTest, OneObjectOfTheServiceItsStreamsAndViewers) {
  kvtest::PmtLayout layout;
  layout.entries = {kvtest::stream(0x1B, 0x601), kvtest::EsEntry{0x06, 0x602, {0x6A, 0x01, 0x00, 0x0A, 0x04, 'e', 'n', 'g', 0}},
                    kvtest::audio(0x603, "deu", 0x0F), kvtest::stream(0x06, 0x604, {0x56, 0x00})};
  const kvtest::Bytes pmt = kvtest::buildPmt(layout);
  const std::string name = "Das \"Erste\"\x05\xE9";
  const std::string provider = "A\\RD";
  std::array<kv::ClientWriter, 3> writers{};
  writers[0].bytesSent = 1048576;
  writers[1].fd = -1;
  writers[2].fd = 7;
  writers[2].bytesSent = 52640;
  kv::StreamStatus status{.pid = 42, .since = 1700000000, .zapped = 1700000100, .zaps = 3, .programNumber = 6,
                          .pmtPid = 0x1005, .pmtSection = pmt,
                          .name = {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()},
                          .provider = {reinterpret_cast<const std::uint8_t*>(provider.data()), provider.size()},
                          .writers = writers};
  std::array<char, 2048> out{};
  const std::size_t length = kv::formatStreamStatus(out, status);
  EXPECT_EQ(std::string(out.data(), length),
            "{\"streaming\":true,\"pid\":42,\"since\":1700000000,\"zaps\":3,\"zapped\":1700000100,"
            "\"service\":{\"program\":6,\"pmtpid\":4101,\"name\":\"Das \\\"Erste\\\"?\",\"provider\":\"A\\\\RD\"},"
            "\"streams\":[{\"pid\":1537,\"type\":27,\"kind\":\"video\",\"codec\":\"H.264\",\"lang\":\"\"},"
            "{\"pid\":1538,\"type\":6,\"kind\":\"audio\",\"codec\":\"AC-3\",\"lang\":\"eng\"},"
            "{\"pid\":1539,\"type\":15,\"kind\":\"audio\",\"codec\":\"AAC\",\"lang\":\"deu\"},"
            "{\"pid\":1540,\"type\":6,\"kind\":\"teletext\",\"codec\":\"\",\"lang\":\"\"}],"
            "\"viewers\":[{\"viewer\":0,\"bytes\":1048576},{\"viewer\":2,\"bytes\":52640}]}\n");

  // Before the service's PMT and name: no streams, no name.
  status.pmtSection = {};
  status.name = {};
  status.provider = {};
  EXPECT_NE(std::string(out.data(), kv::formatStreamStatus(out, status)).find("\"pmtpid\":4101},\"streams\":[],"),
            std::string::npos);
  // Too little room: nothing rather than a cut object.
  EXPECT_EQ(kv::formatStreamStatus(std::span(out).first(100), status), 0u);
}

}  // namespace
