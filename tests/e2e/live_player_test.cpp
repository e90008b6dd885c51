// Real players on the live stream: ffprobe through a real super-server, and ffmpeg decoding
// half a minute of a stream that follows a zap every five seconds.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "e2e/harness.h"
#include "e2e/live_box.h"
#include "e2e/ts_view.h"

namespace kvtest {
namespace {

using namespace std::string_literals;

TEST(LivePlayer, FfprobeReportsTheTunedServiceThroughTheSuperServer) {
  TempRoot root;
  root.writeConfig();
  LiveBox box(root, {"--service", "Bravo"});
  ASSERT_TRUE(box.ready());
  const int port = freePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  // The preload is for the program only: given to the super-server itself, a sanitized
  // stand-in library would crash it before it listens.
  std::vector<std::string> arguments{"-E", "KALVINTER_ROOT=" + root.path};
  for (const std::string& entry : box.programEnvironment()) {
    arguments.push_back("-E");
    arguments.push_back(entry);
  }
  for (const std::string& word : {"--inetd"s, "-a"s, "-l"s, listen, programPath(), "-ts"s}) arguments.push_back(word);
  pid_t server = spawn("/usr/bin/systemd-socket-activate", "systemd-socket-activate", arguments);
  ASSERT_TRUE(waitListening(port));
  const std::string report = commandOutput("ffprobe -v error -show_entries stream=codec_name,id:stream_tags=language "
                                           "-of compact http://" + listen + "/ 2>&1");
  kill(server, SIGTERM);
  waitExit(server, 10);
  EXPECT_NE(report.find("codec_name=mpeg2video|id=0x201"), std::string::npos) << report;
  EXPECT_NE(report.find("codec_name=mp2|id=0x202|tag:language=eng"), std::string::npos) << report;
  EXPECT_NE(report.find("codec_name=mp2|id=0x203|tag:language=deu"), std::string::npos) << report;
}

TEST(LivePlayer, FfmpegDecodesEveryServiceOfHalfAMinuteWithAZapEveryFiveSeconds) {
  TempRoot root;
  root.writeConfig();
  LiveBox box(root, {"--autozap", "5"});
  ASSERT_TRUE(box.ready());
  Started program = startProgram(root, {"-ts"}, static_cast<uid_t>(-1), box.programEnvironment());
  sendAll(program.client, "GET / HTTP/1.1\r\n\r\n");
  const std::string body = streamBody(receiveAll(program.client, 30));
  close(program.client);
  EXPECT_EQ(waitExit(program.pid, 10), 0);

  bool aligned = false;
  const std::vector<TsView> packets = packetsOf(body, &aligned);
  ASSERT_TRUE(aligned);
  std::set<int> programs;
  for (const TsView& p : packets) {
    if (p.pid == 0) programs.insert(patOf(p).programNumber);
  }
  EXPECT_GE(programs.size(), 4u) << "every service of the sample came through";

  const std::string file = root.path + "/live.ts";
  std::ofstream(file, std::ios::binary) << body;
  // The whole capture is probed, so that the services met later are decoded too.
  const std::string report = commandOutput("ffmpeg -hide_banner -nostdin -v verbose -nostats -analyzeduration 60M "
                                           "-probesize 100M -i " + file + " -map 0:v -f null - 2>&1");
  const std::regex decoded(R"(Input stream #0:\d+ \(video\): \d+ packets read \(\d+ bytes\); (\d+) frames decoded)");
  int servicesDecoded = 0;
  for (auto it = std::sregex_iterator(report.begin(), report.end(), decoded); it != std::sregex_iterator(); ++it) {
    if (std::stoi((*it)[1]) > 25) ++servicesDecoded;
  }
  EXPECT_GE(servicesDecoded, 4) << report;
}

}  // namespace
}  // namespace kvtest
