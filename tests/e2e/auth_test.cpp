// A password on the box (authfile): a stream is running, and one stranger after another asks
// without the right credentials; each gets the 401 answer and exit status 1, and the running
// stream goes on. Only the right password or token streams.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "common/random_bytes.h"
#include "e2e/harness.h"
#include "e2e/live_box.h"
#include "e2e/ts_view.h"

namespace kvtest {
namespace {

// openssl passwd -6 -salt kalvinterSalt1 'open sesame'
constexpr const char* kUsers =
    "alice:$6$kalvinterSalt1$pd0PDb8TQjfHg5YWaF1KPWizepTC.gD7j6/AZulqiNNVYtjspo/6s9uDleb23iuo8MrsAkF7.PPcE7RlnEo1g.\n"
    "token:kodi-4f1c9e\n";
constexpr const char* kAliceRight = "Authorization: Basic YWxpY2U6b3BlbiBzZXNhbWU=\r\n";  // alice:open sesame
constexpr const char* kAliceWrong = "Authorization: Basic YWxpY2U6d3Jvbmc=\r\n";          // alice:wrong
constexpr const char* kMallory = "Authorization: Basic bWFsbG9yeTpvcGVuIHNlc2FtZQ==\r\n";  // mallory:open sesame

std::string refusal(const char* mode) {
  return std::string("HTTP/1.1 401 Unauthorized\r\nServer: kalvinter 1.1 (") + mode +
         ")\r\nWWW-Authenticate: Basic realm=\"kalvinter\"\r\n\r\n";
}

void writeUsers(const TempRoot& root, const std::string& extraConfig = "") {
  root.writeFile("/users", kUsers);
  chmod((root.path + "/users").c_str(), 0600);
  root.writeConfig("authfile = " + root.path + "/users\n" + extraConfig);
}

bool stillRunning(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == 0;
}

bool logged(const TempRoot& root, pid_t pid, const std::string& start) {
  return countStartingWith(root.logMessagesOf(pid), start) > 0;
}

TEST(Auth, OnlyTheRightPasswordOrTokenStreamsAndARefusalEndsNothing) {
  TempRoot root;
  writeUsers(root);
  const std::string recording = randomBytes(3000000, 3);
  root.writeFile("/rec.ts", recording);

  // The running stream: its client reads slowly, so it lasts through the refusals.
  Started holder = startProgram(root, {"-tsfile"});
  sendAll(holder.client, std::string("GET /rec.ts HTTP/1.1\r\n") + kAliceRight + "\r\n");
  ASSERT_EQ(receiveAtLeast(holder.client, kFileStreamAnswer.size(), 10).substr(0, kFileStreamAnswer.size()), kFileStreamAnswer);

  struct Case {
    const char* name;
    std::string request;
    const char* reason;
  };
  const std::string hugeHeader = std::string("Authorization: Basic YWxpY2U6b3BlbiBzZXNhbWU=") +
                                 std::string(100000, 'A') + "\r\n";
  const Case refused[] = {
      {"none", "GET /rec.ts HTTP/1.1\r\nHost: box\r\n\r\n", "no credentials"},
      {"wrong password", std::string("GET /rec.ts HTTP/1.1\r\n") + kAliceWrong + "\r\n", "wrong password"},
      {"wrong user", std::string("GET /rec.ts HTTP/1.1\r\n") + kMallory + "\r\n", "unknown user"},
      {"wrong token", "GET /rec.ts?token=kodi-4f1c9 HTTP/1.1\r\n\r\n", "wrong token"},
      {"a wrong token across the line's logged beginning",
       "GET /" + std::string(277, 'a') + ".ts?token=kodi-4f1c9 HTTP/1.1\r\n\r\n", "wrong token"},
      {"HEAD with a wrong token", "HEAD /rec.ts?token=kodi-4f1c9x HTTP/1.1\r\n\r\n", "wrong token"},
      {"malformed header", "GET /rec.ts HTTP/1.1\r\nAuthorization: Basic YWxp*2U6\r\n\r\n", "malformed credentials"},
      {"a 100 kB header", "GET /rec.ts HTTP/1.1\r\n" + hugeHeader + "\r\n", "malformed credentials"},
      {"a file that is not there", "GET /missing.ts HTTP/1.1\r\n\r\n", "no credentials"},
      {"not a GET", "POST /rec.ts HTTP/1.1\r\n\r\n", "no credentials"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Started started = startProgram(root, {"-tsfile"});
    sendAll(started.client, c.request);
    EXPECT_EQ(receiveAll(started.client, 20), refusal("tsfile"));
    close(started.client);
    EXPECT_EQ(waitExit(started.pid, 20), 1);
    EXPECT_TRUE(logged(root, started.pid, std::string("request refused: ") + c.reason + " from 127.0.0.1"));
    EXPECT_TRUE(stillRunning(holder.pid)) << "the running stream was ended";
  }
  // The token's value stays out of the log.
  const std::string log = root.log();
  EXPECT_EQ(log.find("kodi-4f1c9"), std::string::npos);
  EXPECT_NE(log.find("request GET /rec.ts?token=* HTTP/1.1"), std::string::npos);

  const std::pair<const char*, std::string> granted[] = {
      {"right password", std::string("GET /rec.ts HTTP/1.1\r\n") + kAliceRight + "\r\n"},
      {"right token", "GET /rec.ts?token=kodi-4f1c9e HTTP/1.1\r\n\r\n"},
  };
  for (const auto& [name, request] : granted) {
    SCOPED_TRACE(name);
    Started started = startProgram(root, {"-tsfile"});
    sendAll(started.client, request);
    const std::string received = receiveAll(started.client, 30);
    EXPECT_TRUE(received == kFileStreamAnswer + recording) << received.substr(0, 200);
    close(started.client);
    EXPECT_EQ(waitExit(started.pid, 20), 0);
  }
  close(holder.client);
  EXPECT_NE(waitExit(holder.pid, 20), -1);
}

TEST(Auth, LiveModeReadsTheHeaderLinesForTheCredentials) {
  TempRoot root;
  writeUsers(root);
  LiveBox box(root);
  ASSERT_TRUE(box.ready());
  Started viewer = startProgram(root, {"-ts"}, static_cast<uid_t>(-1), box.programEnvironment());
  sendAll(viewer.client, std::string("GET /lang=German HTTP/1.1\r\nHost: box\r\n") + kAliceRight + "\r\n");
  const std::string first = streamBody(receiveAtLeast(viewer.client, 100000, 20));
  bool aligned = false;
  EXPECT_GE(packetsOf(first, &aligned).size(), 400u);
  EXPECT_TRUE(aligned);

  Started stranger = startProgram(root, {"-ts"}, static_cast<uid_t>(-1), box.programEnvironment());
  sendAll(stranger.client, std::string("GET / HTTP/1.1\r\nHost: box\r\n") + kAliceWrong + "\r\n");
  EXPECT_EQ(receiveAll(stranger.client, 20), refusal("ts"));
  close(stranger.client);
  EXPECT_EQ(waitExit(stranger.pid, 20), 1);
  EXPECT_TRUE(stillRunning(viewer.pid));
  EXPECT_GE(receiveAtLeast(viewer.client, 100000, 20).size(), 100000u) << "the stream goes on";
  close(viewer.client);
  EXPECT_NE(waitExit(viewer.pid, 20), -1);
}

}  // namespace
}  // namespace kvtest
