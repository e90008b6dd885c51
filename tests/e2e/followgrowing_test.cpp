// A recording watched while it is still being recorded (followgrowing): a writer grows it at
// 4 Mbit/s for 20 s while it is streamed; every byte arrives, the stream ends a few seconds
// after the writer stops, and the process waits for the writer without spinning.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "common/random_bytes.h"
#include "e2e/harness.h"

namespace kvtest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 25000;  // every 50 ms: 4 Mbit/s
constexpr auto kChunkEvery = std::chrono::milliseconds(50);
constexpr int kChunks = 400;           // 20 s
constexpr double kMaxCpuSeconds = 3.0;

std::string head(const TempRoot& root) {
  Started started = startProgram(root, {"-tsfile"});
  sendAll(started.client, "HEAD /rec.ts HTTP/1.1\r\n\r\n");
  const std::string answer = receiveAll(started.client, 10);
  close(started.client);
  waitExit(started.pid, 10);
  return answer;
}

TEST(FollowGrowing, ARecordingGrownWhileItIsStreamedArrivesWholeAndEndsAfterTheWriterStops) {
  TempRoot root;
  root.writeConfig("followgrowing = 3\n");
  const std::string recording = randomBytes(kChunk * kChunks, 11);

  const std::string path = root.path + "/rec.ts";
  const int writerFd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(writerFd, 0);
  ASSERT_EQ(write(writerFd, recording.data(), kChunk), static_cast<ssize_t>(kChunk));
  std::atomic<bool> written{false};
  Clock::time_point writerStopped;
  std::thread writer([&] {
    Clock::time_point next = Clock::now();
    for (int chunk = 1; chunk < kChunks; ++chunk) {
      next += kChunkEvery;
      std::this_thread::sleep_until(next);
      EXPECT_EQ(write(writerFd, recording.data() + chunk * kChunk, kChunk), static_cast<ssize_t>(kChunk));
    }
    writerStopped = Clock::now();
    close(writerFd);
    written = true;
  });

  // A player's request: the Range is not answered, as the recording has no length yet.
  Started started = startProgram(root, {"-tsfile"});
  sendAll(started.client, "GET /rec.ts HTTP/1.1\r\nRange: bytes=0-\r\n\r\n");
  const std::string whileGrowing = head(root);
  const std::string received = receiveAll(started.client, 60);
  const Clock::time_point ended = Clock::now();
  close(started.client);
  double cpuSeconds = 0;
  EXPECT_EQ(waitExit(started.pid, 30, &cpuSeconds), 0);
  writer.join();
  ASSERT_TRUE(written);

  ASSERT_TRUE(received.starts_with(kFileStreamAnswer)) << received.substr(0, 200);
  EXPECT_EQ(received.size() - kFileStreamAnswer.size(), recording.size());
  EXPECT_TRUE(received.compare(kFileStreamAnswer.size(), std::string::npos, recording) == 0) << "every byte, in order";
  EXPECT_GT(ended, writerStopped + std::chrono::seconds(1)) << "waited on after the writer's last bytes";
  EXPECT_LT(ended, writerStopped + std::chrono::seconds(20)) << "and then ended";
  EXPECT_LT(cpuSeconds, kMaxCpuSeconds) << "no spinning while waiting for the writer";
  const std::vector<std::string> lines = root.logMessagesOf(started.pid);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "the recording has not grown for 3 s"), lines.end());

  // HEAD gives the length only once the recording has stopped growing.
  EXPECT_EQ(whileGrowing.find("Content-Length"), std::string::npos) << whileGrowing;
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_NE(head(root).find("Content-Length: " + std::to_string(recording.size()) + "\r\n"), std::string::npos);
}

// A recording dated in the future (a box whose clock starts behind after boot, a file copied in
// with its date) is not being written: it has a length, and a Range gets its bytes at once.
TEST(FollowGrowing, ARecordingDatedInTheFutureIsNotTakenForOneStillGrowing) {
  TempRoot root;
  root.writeConfig("followgrowing = 3\n");
  const std::string recording = randomBytes(300000, 12);
  root.writeFile("/rec.ts", recording);
  const timespec inFiveYears[2] = {{0, UTIME_OMIT}, {time(nullptr) + 5 * 365 * 86400, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (root.path + "/rec.ts").c_str(), inFiveYears, 0), 0);

  EXPECT_NE(head(root).find("Content-Length: 300000\r\n"), std::string::npos);
  Started started = startProgram(root, {"-tsfile"});
  sendAll(started.client, "GET /rec.ts HTTP/1.1\r\nRange: bytes=1000-1999\r\n\r\n");
  const std::string received = receiveAll(started.client, 30);
  close(started.client);
  EXPECT_EQ(waitExit(started.pid, 10), 0);
  EXPECT_TRUE(received.starts_with("HTTP/1.1 206 Partial Content\r\n")) << received.substr(0, 200);
  EXPECT_TRUE(received.ends_with("\r\n\r\n" + recording.substr(1000, 1000)));
  const std::vector<std::string> lines = root.logMessagesOf(started.pid);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.find("growing") != std::string::npos; }), 0)
      << root.log();
}

}  // namespace
}  // namespace kvtest
