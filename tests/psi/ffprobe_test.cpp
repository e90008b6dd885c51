// Independent check of the generated PSI: a small transport stream made of this code's PAT and
// (reordered) PMT packets and a few PES packets of silent MPEG audio is read by ffprobe, which
// must report the program, its PMT PID and the audio streams with their languages in the
// reordered order. Skipped when ffprobe is not installed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/settings.h"
#include "config/config.h"
#include "psi/audio_preference.h"
#include "psi/pat.h"
#include "psi/pmt.h"
#include "psi/psi_state.h"
#include "psi/ts_packet.h"
#include "section_builder.h"

namespace {

using kvtest::Bytes;

// One MPEG-1 Layer II frame, 128 kbit/s, 48 kHz, mono, no CRC: 384 bytes. All bit allocations
// are zero, so it decodes to silence.
Bytes silentMp2Frame() {
  // At 128 kbit/s and 48 kHz a Layer II frame is 144 * 128000 / 48000 = 384 bytes, so with no
  // padding bit the four header bytes plus zeros fill exactly one frame.
  Bytes frame(384, 0x00);
  frame[0] = 0xFF;
  frame[1] = 0xFD;  // sync, MPEG-1, Layer II, no CRC
  frame[2] = 0x84;  // 128 kbit/s, 48 kHz, no padding
  frame[3] = 0xC4;  // mono, original
  return frame;
}

// A PES packet (stream_id 0xC0) with a PTS, carrying `frames` frames.
Bytes audioPes(std::uint64_t pts, int frames) {
  Bytes payload;
  for (int i = 0; i < frames; ++i) {
    Bytes f = silentMp2Frame();
    payload.insert(payload.end(), f.begin(), f.end());
  }
  // Fixed PES header: start code and stream_id 0xC0, two length bytes patched at the end, 0x81
  // with the '10' marker bits, 0x80 for a PTS only, and 5 header bytes that hold that PTS.
  Bytes pes{0x00, 0x00, 0x01, 0xC0, 0, 0, 0x81, 0x80, 0x05};
  // The 33-bit PTS goes out as 3, 15 and 15 bits, each group followed by a marker bit of 1, with
  // the first byte led by '0010'; for pts 90000 the five bytes are 21 00 05 BF 21.
  pes.push_back(static_cast<std::uint8_t>(0x21 | ((pts >> 29) & 0x0E)));
  pes.push_back(static_cast<std::uint8_t>((pts >> 22) & 0xFF));
  pes.push_back(static_cast<std::uint8_t>(0x01 | ((pts >> 14) & 0xFE)));
  pes.push_back(static_cast<std::uint8_t>((pts >> 7) & 0xFF));
  pes.push_back(static_cast<std::uint8_t>(0x01 | ((pts << 1) & 0xFE)));
  pes.insert(pes.end(), payload.begin(), payload.end());
  // PES_packet_length counts the bytes after the length field: with 3 frames the packet is 14 +
  // 1152 = 1166 bytes, so 1160 (0x0488) is stored.
  std::size_t length = pes.size() - 6;
  pes[4] = static_cast<std::uint8_t>(length >> 8);
  pes[5] = static_cast<std::uint8_t>(length & 0xFF);
  return pes;
}

// The PES packet in TS packets on `pid`; the last one is padded with adaptation field stuffing.
void appendPes(Bytes& ts, std::uint16_t pid, int& counter, const Bytes& pes) {
  // Every packet but the last takes 184 payload bytes; a 1166-byte PES gives six full packets and
  // a last one with 62 payload bytes.
  std::size_t position = 0;
  bool first = true;
  while (position < pes.size()) {
    kv::TsPacket packet{};
    std::size_t left = pes.size() - position;
    if (left >= 184) {
      kv::makeTsHeader(packet, {.payloadUnitStart = first, .pid = pid, .continuityCounter = counter});
      std::copy_n(pes.begin() + static_cast<std::ptrdiff_t>(position), 184, packet.begin() + 4);
      position += 184;
    } else {
      kv::makeTsHeader(packet, {.payloadUnitStart = first, .pid = pid, .adaptation = 3, .continuityCounter = counter});
      // For 62 bytes left the field is 122 bytes: length byte 121, a flags byte, then 120 stuffing
      // bytes, and the payload starts at packet offset 126.
      std::size_t adaptation = 184 - left;  // adaptation_field_length byte included
      packet[4] = static_cast<std::uint8_t>(adaptation - 1);
      // With 183 bytes left the field is only its length byte, holding 0, so there is no flags
      // byte to write.
      if (adaptation > 1) {
        packet[5] = 0x00;  // no flags
        std::fill(packet.begin() + 6, packet.begin() + 4 + static_cast<std::ptrdiff_t>(adaptation), 0xFF);
      }
      std::copy_n(pes.begin() + static_cast<std::ptrdiff_t>(position), left,
                  packet.begin() + 4 + static_cast<std::ptrdiff_t>(adaptation));
      position += left;
    }
    // The counter is taken by reference, so each PID's 4-bit count runs on across PES packets,
    // wrapping from 15 to 0.
    counter = (counter + 1) & 0x0F;
    first = false;
    ts.insert(ts.end(), packet.begin(), packet.end());
  }
}

// Runs the command through the shell and collects all of its standard output; status gets pclose's
// wait status, or -1 when the pipe could not be opened.
std::string runCommand(const std::string& command, int& status) {
  std::string output;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return output;
  }
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  status = pclose(pipe);
  return output;
}

// ffprobe's flat output as key -> value, quotes removed.
std::map<std::string, std::string> parseFlat(const std::string& text) {
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    std::size_t eq = line.find('=');
    if (eq != std::string::npos) {
      std::string value = line.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      values[line.substr(0, eq)] = value;
    }
    start = end + 1;
  }
  return values;
}

bool haveFfprobe() {
  int status = 0;
  // Only a normal exit with code 0 gives a wait status of 0, so a missing program and a failing
  // run both count as absent.
  runCommand("ffprobe -version >/dev/null 2>&1", status);
  return status == 0;
}

class FfprobeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::useBuiltInSettings();
    // mkdtemp rewrites the X's in place, so the template must be a writable array rather than a
    // string literal.
    char dir[] = "/tmp/kv_psi_ffprobe_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    // The file goes first, since rmdir removes only an empty directory.
    std::remove(path().c_str());
    rmdir(dir_.c_str());
    kvtest::useBuiltInSettings();
  }
  std::string path() const { return dir_ + "/stream.ts"; }

  std::string dir_;
};

TEST_F(FfprobeTest, ReportsProgramPmtPidAndReorderedAudio) {
  if (!haveFfprobe()) GTEST_SKIP() << "ffprobe not installed";

  constexpr std::uint16_t kPmtPid = 0x0100;
  constexpr std::uint16_t kProgram = 0x0007;
  // With German first and English second, the expected stream order below is deu, eng, then fra,
  // which the list does not name.
  const kv::PriorityList list = kv::splitPriorityList("German#English");

  kvtest::PmtLayout layout{.programNumber = kProgram,
                       .pcrPid = 0x0101,
                       .version = 2,
                       .entries = {kvtest::audio(0x0101, "eng", 3), kvtest::audio(0x0102, "fra", 3),
                                   kvtest::audio(0x0103, "deu", 4)}};
  Bytes section = kvtest::buildPmt(layout);

  kv::PsiState state;
  state.programNumber = kProgram;
  state.pmtpid = kPmtPid;
  state.patVersion = 1;
  // The built section is held as the kept PMT; pmtSectionLength bounds the part that is reordered
  // and packetized.
  std::copy(section.begin(), section.end(), state.pmtSection.begin());
  state.pmtSectionLength = static_cast<std::int32_t>(section.size());

  Bytes ts;
  Bytes room(kv::kPmtOutputRoom);
  int pmtCounter = 0;
  auto addPsi = [&] {
    kv::TsPacket pat{};
    ASSERT_EQ(kv::emitPatPacket(pat, state, false), 188);
    ts.insert(ts.end(), pat.begin(), pat.end());
    // As the live sequence does at every lap: the kept section reordered in place, then cut.
    std::span<std::uint8_t> kept = std::span(state.pmtSection).first(static_cast<std::size_t>(state.pmtSectionLength));
    // This runs in every round over the same bytes, so the expected order holds only if reordering
    // an already reordered section leaves it as it is.
    kv::reorderAudio(kept, {}, list);
    // pmtCounter carries the continuity count from round to round; the short section fits in one
    // packet, hence 188.
    int written = kv::packetizePmt(room, kPmtPid, pmtCounter, kept);
    ASSERT_EQ(written, 188);
    ts.insert(ts.end(), room.begin(), room.begin() + written);
  };
  std::map<std::uint16_t, int> counters;
  for (int round = 0; round < 3; ++round) {
    addPsi();
    for (std::uint16_t pid : {0x0101, 0x0102, 0x0103}) {
      for (int i = 0; i < 4; ++i) {
        // PTS starts at 90000, one second on the 90 kHz clock, and steps 2160 ticks per PES: round
        // 1 with i = 2 gives 90000 + 6 * 2160 = 102960. Each PID repeats the same times.
        std::uint64_t pts = 90000 + static_cast<std::uint64_t>((round * 4 + i) * 2160);
        appendPes(ts, pid, counters[pid], audioPes(pts, 3));
      }
    }
  }
  // Each round is 2 PSI packets plus 3 PIDs * 4 PES * 7 packets, 86 packets in all; three rounds
  // give 258 packets, 48504 bytes.
  ASSERT_EQ(ts.size() % 188, 0u);
  {
    // The scope closes the stream, so every byte is in the file before ffprobe reads it.
    std::ofstream out(path(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(ts.data()), static_cast<std::streamsize>(ts.size()));
  }

  int status = 0;
  std::string output = runCommand(
      "ffprobe -v warning -show_programs -of flat '" + path() + "' 2>&1", status);
  ASSERT_EQ(status, 0) << output;
  for (std::size_t start = 0, end; start < output.size(); start = end + 1) {
    end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    EXPECT_NE(output.substr(start, end - start).find('='), std::string::npos)
        << "ffprobe complained: " << output.substr(start, end - start);
  }
  std::map<std::string, std::string> v = parseFlat(output);
  const std::string program = "programs.program.0.";
  EXPECT_EQ(v[program + "program_id"], "7") << output;
  // 256 is kPmtPid 0x0100 in decimal, just as 7 is kProgram.
  EXPECT_EQ(v[program + "pmt_pid"], "256") << output;
  EXPECT_EQ(v[program + "nb_streams"], "3") << output;
  EXPECT_EQ(v.count("programs.program.1.program_id"), 0u) << output;

  const std::string streams = program + "streams.stream.";
  // ffprobe lists streams in PMT order, so the reordered PMT must put 0x103 (deu) first and the
  // unlisted fra last.
  const char* expectedIds[] = {"0x103", "0x101", "0x102"};
  const char* expectedLanguages[] = {"deu", "eng", "fra"};
  for (int i = 0; i < 3; ++i) {
    std::string s = streams + std::to_string(i) + ".";
    EXPECT_EQ(v[s + "index"], std::to_string(i)) << output;
    EXPECT_EQ(v[s + "id"], expectedIds[i]) << output;
    EXPECT_EQ(v[s + "codec_type"], "audio") << output;
    EXPECT_EQ(v[s + "codec_name"], "mp2") << output;
    EXPECT_EQ(v[s + "tags.language"], expectedLanguages[i]) << output;
  }
}

}  // namespace
