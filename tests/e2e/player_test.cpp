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

int freePort() {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);
  return ntohs(address.sin_port);
}

bool listening(int port) {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(probe);
  return open;
}

std::string commandOutput(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  std::array<char, 4096> chunk{};
  while (std::size_t n = fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
  pclose(pipe);
  return output;
}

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
  for (int attempt = 0; attempt < 200 && !listening(port); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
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
