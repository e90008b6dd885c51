// A real player's view: the sample recording served by a real super-server
// (systemd-socket-activate) and read over HTTP by ffprobe.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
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
  // ffprobe may open several connections (it seeks); each instance that served it ends in order,
  // at the end of its range ("EXIT") or when the player closes or a newer instance takes over
  // ("sighandler"). (The test's own check that the port listens is a connection too.)
  std::map<std::string, std::string> lastLineOf;
  for (int attempt = 0; attempt < 200; ++attempt) {
    lastLineOf.clear();
    std::istringstream log(root.log());
    std::set<std::string> served;
    for (std::string line; std::getline(log, line);) {
      const std::size_t tab = line.find('\t');
      const std::size_t space = line.rfind(' ', tab);
      if (tab == std::string::npos || space == std::string::npos) continue;
      const std::string pid = line.substr(space + 1, tab - space - 1);
      if (line.compare(tab + 1, 12, "request GET ") == 0) served.insert(pid);
      if (served.count(pid) != 0) lastLineOf[pid] = line.substr(tab + 1);
    }
    const bool allEnded = !lastLineOf.empty() && std::all_of(lastLineOf.begin(), lastLineOf.end(), [](const auto& entry) {
      return entry.second == "EXIT" || entry.second == "sighandler";
    });
    if (allEnded) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(lastLineOf.empty());
  for (const auto& [pid, line] : lastLineOf) EXPECT_TRUE(line == "EXIT" || line == "sighandler") << pid << ": " << line;
}

}  // namespace
}  // namespace kvtest
