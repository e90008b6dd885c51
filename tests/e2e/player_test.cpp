// A real player's view: the sample recording served by a real super-server
// (systemd-socket-activate) and read over HTTP by ffprobe.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

#include "e2e/harness.h"

namespace kvtest {
namespace {

TEST(Player, FfprobeReadsTheSampleRecordingThroughTheSuperServer) {
  std::string sample = sourceDir() + "/samples/recording/sample.ts";
  ASSERT_EQ(access(sample.c_str(), R_OK), 0) << sample;
  TempRoot root;
  root.writeConfig();
  int port = freePort();
  std::string listen = "127.0.0.1:" + std::to_string(port);
  std::string rootVariable = "KALVINTER_ROOT=" + root.path;
  pid_t server = spawn("/usr/bin/systemd-socket-activate", "systemd-socket-activate",
                       {"-E", "KALVINTER_ROOT", "--inetd", "-a", "-l", listen, programPath(), "-tsfile"},
                       {rootVariable});
  ASSERT_TRUE(waitListening(port));
  std::string report = commandOutput("ffprobe -v error -show_entries stream=codec_type,codec_name:stream_tags=language "
                                     "-of compact http://" + listen + "/" + sample + " 2>&1");
  kill(server, SIGTERM);
  waitExit(server, 10);
  EXPECT_NE(report.find("codec_type=video"), std::string::npos) << report;
  EXPECT_NE(report.find("codec_type=audio"), std::string::npos) << report;
  EXPECT_NE(report.find("tag:language=eng"), std::string::npos) << report;
  std::vector<std::string> lines = root.logMessages();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "EXIT"), lines.end());
}

}  // namespace
}  // namespace kvtest
