// The channel's name (servicename = 1): ffprobe reads the service's name and provider from the
// live stream, and after a zap the new service's; VLC shows both as it plays across the zap.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "e2e/harness.h"
#include "e2e/live_box.h"
#include "e2e/ts_view.h"
#include "e2e/zap_tap.h"

namespace kvtest {
namespace {

// Writes body to <name>.ts under the root and returns ffprobe's compact line for each program,
// with its id and service tags; stderr is merged so errors show up in the report.
std::string probePrograms(const TempRoot& root, const std::string& name, const std::string& body) {
  const std::string file = root.path + "/" + name + ".ts";
  std::ofstream(file, std::ios::binary) << body;
  return commandOutput("ffprobe -v error -show_entries program=program_id:program_tags=service_name,service_provider "
                       "-of compact " + file + " 2>&1");
}

TEST(ServiceName, FfprobeReadsTheNameAndProviderAndAfterAZapTheNewOnes) {
  TempRoot root;
  root.writeConfig("servicename = 1\ndelayafterzap = 100000\n");
  LiveBox box(root, {"--service", "Alpha"});
  ASSERT_TRUE(box.ready());
  // The box's environment lets the program read from this LiveBox rather than from a device under
  // the root.
  Started program = startProgram(root, {"-ts"}, static_cast<uid_t>(-1), box.programEnvironment());
  sendAll(program.client, "GET / HTTP/1.1\r\n\r\n");
  const std::string before = streamBody(receiveAtLeast(program.client, static_cast<std::size_t>(-1), 4));
  // rfind("ok", 0) == 0 holds only when the control answer begins with "ok".
  ASSERT_EQ(box.control("zap Bravo").rfind("ok", 0), 0u);
  const std::string after = receiveAtLeast(program.client, static_cast<std::size_t>(-1), 4);
  close(program.client);
  // Only that the program ended within 10 s is checked, not its status.
  EXPECT_NE(waitExit(program.pid, 10), -1);

  EXPECT_NE(probePrograms(root, "before", before).find("program_id=1|tag:service_name=Alpha|tag:service_provider=FFmpeg"),
            std::string::npos)
      << probePrograms(root, "before", before);
  // From the first packet of the new service's PAT on.
  const std::string joined = before.substr(before.size() - before.size() % 188) + after;
  // Before may end mid-packet, so its trailing before.size() % 188 bytes are joined to after. With
  // 1000 bytes before, the last 60 bytes from offset 940 begin the joined data, and packets stay
  // aligned on 188.
  std::string fromZap;
  for (const TsView& p : packetsOf(joined)) {
    // Packets are skipped until the first PAT (PID 0) naming program 2; after that fromZap is no
    // longer empty, so every packet is kept.
    if (fromZap.empty() && !(p.pid == 0 && patOf(p).programNumber == 2)) continue;
    fromZap.append(reinterpret_cast<const char*>(p.bytes), 188);
  }
  const std::string report = probePrograms(root, "after", fromZap);
  EXPECT_NE(report.find("program_id=2|tag:service_name=Bravo|tag:service_provider=FFmpeg"), std::string::npos) << report;
  // No trace of the old service may reach ffprobe once the new PAT has come.
  EXPECT_EQ(report.find("Alpha"), std::string::npos) << report;
}

// VLC refuses to run as root: it runs as nobody; with -vv it writes every SDT it takes.
TEST(ServiceName, VlcShowsTheNameAndProviderAndAfterAZapTheNewOnes) {
  TempRoot root;
  root.writeConfig("servicename = 1\n");
  // Lets VLC, running as nobody, reach into the root.
  chmod(root.path.c_str(), 0755);
  LiveBox box(root, {"--service", "Alpha"});
  ASSERT_TRUE(box.ready());
  ZapTap tap(root, box);
  const std::string home = root.path + "/vlc";
  mkdir(home.c_str(), 0777);
  chmod(home.c_str(), 0777);
  // Runs as uid 65534 with HOME in a directory anyone can write, since nobody has no home of its
  // own.
  PlayerRun vlc({"cvlc", "-vv", "--vout=dummy", "--aout=dummy", "http://127.0.0.1:" + std::to_string(tap.port()) + "/"},
                65534, {"HOME=" + home});
  std::string names;
  auto noteNames = [&](const std::string& line) {
    if (line.find("provider=") != std::string::npos) names += line + "\n";
  };
  // Five seconds on Alpha, a zap, then six more seconds; names collects provider lines from both
  // watches.
  vlc.watch(5, noteNames);
  EXPECT_EQ(box.control("zap Bravo").rfind("ok", 0), 0u);
  vlc.watch(6, noteNames);
  vlc.stop();
  EXPECT_NE(names.find("provider=FFmpeg name=Alpha"), std::string::npos) << names << vlc.output();
  const std::size_t bravo = names.find("provider=FFmpeg name=Bravo");
  EXPECT_NE(bravo, std::string::npos) << names;
  // The search starts at the first Bravo line, so any Alpha line after it means the old SDT was
  // still shown.
  EXPECT_EQ(names.find("name=Alpha", bravo), std::string::npos) << "only the new name after the zap\n" << names;
}

}  // namespace
}  // namespace kvtest
