// Recordings streamed through a real TCP connection: every size arrives byte for byte, and
// every end of a stream (end of file, client gone, SIGTERM, a newer instance) ends the
// process cleanly with status 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "common/random_bytes.h"
#include "e2e/harness.h"

namespace kvtest {
namespace {


bool contains(const std::vector<std::string>& lines, const std::string& wanted) {
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

TEST(FileStream, EverySizeArrivesByteForByte) {
  struct Case {
    std::size_t size;
    const char* config;
  };
  const Case cases[] = {
      {0, ""},
      {1, ""},
      {19999, ""},
      {100000, "buffersize = 100000\n"},
      {940000, ""},
      {5 * 1024 * 1024 + 17, ""},
      {3 * 1024 * 1024 + 5, "buffersize = 100000\n"},
  };
  for (const Case& c : cases) {
    TempRoot root;
    root.writeConfig(c.config);
    std::string content = randomBytes(c.size, static_cast<unsigned>(c.size));
    root.writeFile("/rec.ts", content);
    Started started = startProgram(root, {"-tsfile"});
    // Players send header lines that the program never reads; the stream must still end
    // with an orderly close, not a reset.
    sendAll(started.client, "GET /rec.ts HTTP/1.1\r\nHost: box\r\nUser-Agent: player\r\n\r\n");
    bool closedCleanly = false;
    std::string received = receiveAll(started.client, 60, &closedCleanly);
    EXPECT_TRUE(closedCleanly) << c.size;
    close(started.client);
    EXPECT_EQ(waitExit(started.pid, 30), 0) << c.size;
    ASSERT_EQ(received.size(), kFileStreamAnswer.size() + c.size) << c.size;
    EXPECT_EQ(received.substr(0, kFileStreamAnswer.size()), kFileStreamAnswer);
    EXPECT_TRUE(received.compare(kFileStreamAnswer.size(), std::string::npos, content) == 0) << c.size;
    EXPECT_EQ(root.logMessages().back(), "EXIT") << c.size;
  }
}

// Where the kernel will not sendfile the recording (refused here by a preloaded stand-in), the
// first refusal hands it to the ring: a whole recording and a range arrive byte for byte.
TEST(FileStream, ARefusedSendfileGoesThroughTheRing) {
  struct Case {
    const char* error;
    const char* range;  // the request's Range value, "" for none
    std::size_t first;
    std::size_t count;
    const char* refusal;
  };
  constexpr std::size_t kSize = 3 * 1024 * 1024 + 5;
  const Case cases[] = {
      {"ENOSYS", "", 0, kSize, "sendfile refused: Function not implemented, the recording goes through the ring"},
      {"EINVAL", "bytes=700000-2000000", 700000, 1300001,
       "sendfile refused: Invalid argument, the recording goes through the ring"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    TempRoot root;
    root.writeConfig("buffersize = 100000\n");
    const std::string content = randomBytes(kSize, 5);
    root.writeFile("/rec.ts", content);
    Started started = startProgram(
        root, {"-tsfile"}, static_cast<uid_t>(-1),
        {"LD_PRELOAD=" + buildDir() + "/tests/e2e/libkv_refuse_sendfile.so", std::string("KV_REFUSE_SENDFILE=") + c.error,
         sanitizerOptions(":verify_asan_link_order=0")});
    const std::string range = *c.range != '\0' ? std::string("Range: ") + c.range + "\r\n" : "";
    sendAll(started.client, "GET /rec.ts HTTP/1.1\r\nHost: box\r\n" + range + "\r\n");
    bool closedCleanly = false;
    const std::string received = receiveAll(started.client, 60, &closedCleanly);
    close(started.client);
    EXPECT_EQ(waitExit(started.pid, 30), 0);
    EXPECT_TRUE(closedCleanly);
    const std::size_t body = received.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(received.size() - body - 4, c.count);
    EXPECT_TRUE(received.compare(body + 4, std::string::npos, content, c.first, c.count) == 0);
    const std::vector<std::string> lines = root.logMessages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), c.refusal), 1);
    EXPECT_EQ(lines.back(), "EXIT");
  }
}

// With logreadspeed above 2 the loop's first 0.5 s of waiting in select ends in a timeout,
// logged once, whether the recording is sent directly or goes through the ring: a client
// that stops reading twice for a second gets one line.
TEST(FileStream, TheLoopsFirstHalfSecondOfWaitingTimesOutOnceAndIsLogged) {
  struct Case {
    const char* name;
    std::vector<std::string> environment;
  };
  const Case cases[] = {
      {"sent directly", {}},
      {"through the ring",
       {"LD_PRELOAD=" + buildDir() + "/tests/e2e/libkv_refuse_sendfile.so", "KV_REFUSE_SENDFILE=ENOSYS",
        sanitizerOptions(":verify_asan_link_order=0")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    root.writeConfig("logreadspeed = 3\n");
    const std::string content = randomBytes(8 * 1024 * 1024, 3);
    root.writeFile("/rec.ts", content);
    Started started = startProgram(root, {"-tsfile"}, static_cast<uid_t>(-1), c.environment);
    sendAll(started.client, "GET /rec.ts HTTP/1.1\r\n\r\n");
    std::string received = receiveAtLeast(started.client, 100000, 10);
    for (int pause = 0; pause < 2; ++pause) {
      std::this_thread::sleep_for(std::chrono::seconds{1});
      received += receiveAtLeast(started.client, 100000, 10);
    }
    received += receiveAll(started.client, 60);
    close(started.client);
    EXPECT_EQ(waitExit(started.pid, 30), 0);
    EXPECT_EQ(received.size(), kFileStreamAnswer.size() + content.size());
    const std::vector<std::string> lines = root.logMessages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "timeout"), 1) << root.log().substr(0, 3000);
  }
}

class StreamEnd : public ::testing::Test {
 protected:
  TempRoot root;
  void SetUp() override {
    root.writeConfig();
    root.writeFile("/big.ts", randomBytes(16 * 1024 * 1024, 7));
  }
  // A stream that has begun and is held up by a client that does not read.
  Started startStalledStream() {
    Started started = startProgram(root, {"-tsfile"});
    sendAll(started.client, "GET /big.ts HTTP/1.1\r\n\r\n");
    EXPECT_GE(receiveAtLeast(started.client, 100000, 10).size(), 100000u);
    return started;
  }
};

// The client's close resets the connection. The first write after the reset fails with
// ECONNRESET (the loop's "EXIT"); a write after that one raises SIGPIPE ("sighandler"). Which
// one the program meets depends on when the reset arrives; either way nothing follows.
TEST_F(StreamEnd, ClientGoneEndsTheProcess) {
  Started started = startStalledStream();
  close(started.client);
  EXPECT_EQ(waitExit(started.pid, 10), 0);
  std::vector<std::string> lines = root.logMessagesOf(started.pid);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back() == "sighandler" || lines.back() == "EXIT") << lines.back();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "sighandler") + std::count(lines.begin(), lines.end(), "EXIT"), 1);
}

TEST_F(StreamEnd, SigtermEndsWithSighandlerAsLastLine) {
  Started started = startStalledStream();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(started.pid, SIGTERM);
  EXPECT_EQ(waitExit(started.pid, 10), 0);
  close(started.client);
  std::vector<std::string> lines = root.logMessagesOf(started.pid);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "sighandler");
}

TEST_F(StreamEnd, ANewConnectionEndsTheOlderInstanceAndIsServed) {
  root.writeFile("/small.ts", randomBytes(300000, 3));
  Started first = startStalledStream();
  // Only the first word of a command line counts: this one is spared.
  pid_t bystander = spawn("/bin/sh", "sh", {"-c", "sleep 30; :", "kalvinter"});
  ASSERT_TRUE(waitExecuted(bystander, "/bin/sh"));

  Started second = startProgram(root, {"-tsfile"});
  sendAll(second.client, "GET /small.ts HTTP/1.1\r\n\r\n");
  std::string received = receiveAll(second.client, 30);
  EXPECT_EQ(waitExit(second.pid, 10), 0);
  EXPECT_EQ(received.size(), kFileStreamAnswer.size() + 300000);

  EXPECT_EQ(waitExit(first.pid, 10), 0);
  EXPECT_EQ(waitExit(bystander, 0.2), -1) << "a process with the name only in a later word was ended";
  kill(bystander, SIGKILL);
  waitExit(bystander, 5);
  close(first.client);
  close(second.client);

  std::vector<std::string> secondLines = root.logMessagesOf(second.pid);
  EXPECT_TRUE(contains(secondLines, "other instance of kalvinter killed " + std::to_string(first.pid)));
  EXPECT_FALSE(contains(secondLines, "other instance of kalvinter killed " + std::to_string(bystander)));
  EXPECT_FALSE(contains(secondLines, "other instance of kalvinter killed " + std::to_string(second.pid)));
  EXPECT_EQ(root.logMessagesOf(first.pid).back(), "sighandler");
}

// Only processes of the same user running the same program file are instances: another
// user's copy of the program and this user's other program named like it are neither ended
// nor counted; an instance whose program file has been replaced since (an upgrade) still is.
TEST_F(StreamEnd, OnlyThisUsersProcessesOfThisProgramFileAreInstances) {
  constexpr uid_t kNobody = 65534;
  root.writeFile("/small.ts", randomBytes(300000, 3));
  // Every user may reach the root, the program copy and the recording.
  chmod(root.path.c_str(), 0755);
  const std::string program = root.path + "/bin/kalvinter";
  const std::string namesake = root.path + "/other/kalvinter";
  const auto copy = [](const std::string& from, const std::string& to) {
    const std::string folder = to.substr(0, to.rfind('/'));
    // A new file in place of the old one, as a package upgrade leaves it.
    return std::system(("mkdir -p '" + folder + "' && chmod 755 '" + folder + "' && cp '" + from + "' '" + to +
                        ".new' && mv '" + to + ".new' '" + to + "'")
                           .c_str()) == 0;
  };
  ASSERT_TRUE(copy(programPath(), program));
  ASSERT_TRUE(copy("/bin/sleep", namesake));
  struct Case {
    const char* what;
    std::function<Started()> start;  // the process already there when the request comes
    const std::string* runs;       // its program file
    bool replaceProgram;           // the request's program file is replaced before the request
    bool ended;
  };
  const Case cases[] = {
      {"this user's other program, named like it", [&] { return Started{spawn(namesake, namesake, {"30"}), -1}; }, &namesake, false,
       false},
      {"another user's instance of this program file",
       [&] { return startProgramFrom(program, root, {"-tsfile"}, kNobody); }, &program, false, false},
      {"this user's instance of a program file replaced since", [&] { return startProgramFrom(program, root, {"-tsfile"}); },
       &program, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Started started = c.start();
    const pid_t stranger = started.pid;
    ASSERT_TRUE(waitExecuted(stranger, *c.runs));
    if (c.replaceProgram) {
      ASSERT_TRUE(copy(programPath(), program));
    }
    Started request = startProgramFrom(program, root, {"-tsfile"});
    sendAll(request.client, "GET /small.ts HTTP/1.1\r\n\r\n");
    EXPECT_EQ(receiveAll(request.client, 30).size(), kFileStreamAnswer.size() + 300000);
    close(request.client);
    EXPECT_EQ(waitExit(request.pid, 10), 0);
    const bool killedLine =
        contains(root.logMessagesOf(request.pid), "other instance of kalvinter killed " + std::to_string(stranger));
    EXPECT_EQ(killedLine, c.ended) << root.log();
    // A process spared is still running after the request: the wait runs out and kills it.
    EXPECT_EQ(waitExit(stranger, c.ended ? 10 : 0.3) == -1, !c.ended);
    if (started.client >= 0) close(started.client);
  }
}

}  // namespace
}  // namespace kvtest
