// The program as a super-server starts it: argument check, the HTTP answer, the source that
// cannot be opened and the CA daemon that cannot be reached, each with its exit status.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "config/unix_socket.h"
#include "e2e/harness.h"

namespace kvtest {
namespace {

struct Outcome {
  std::string received;
  int status;
};

// The same limit, 10 s by default, bounds both the read and the wait for exit.
Outcome run(const TempRoot& root, const std::vector<std::string>& arguments, const std::string& request,
            double seconds = 10) {
  Started started = startProgram(root, arguments);
  sendAll(started.client, request);
  Outcome outcome;
  outcome.received = receiveAll(started.client, seconds);
  outcome.status = waitExit(started.pid, seconds);
  close(started.client);
  return outcome;
}

TEST(Startup, NoArgumentPrintsTheSettingsAndEndsWithStatus1) {
  TempRoot root;
  root.writeConfig("audiochannelspriority = German#English\n");
  // With no argument and no request, the program writes the log path and the configured settings
  // to the client socket, then "no arguments", and exits 1.
  Outcome outcome = run(root, {}, "");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.received, "logfile=" + root.path + "/log\naudiochannelspriority=German#English\nno arguments\n");
}

// Standard output is the client's socket: a configuration file that cannot be read (a socket
// cannot be opened) is named in the log, and the client receives the answer alone.
TEST(Startup, AnUnreadableConfigurationFileIsLoggedNotSentToTheClient) {
  TempRoot root;
  const std::string gui = root.path + "/tmp/gui";
  // A Unix socket bound at the path named as the configuration file: opening it fails with ENXIO,
  // which is logged as "No such device or address".
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(kv::bindUnix(listener, gui), 0);
  root.writeConfig("duvaneconfigfile = " + gui + "\n");
  Outcome outcome = run(root, {"-ts"}, "HEAD / HTTP/1.1\r\n");
  close(listener);
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.received, "HTTP/1.1 200 OK\r\nServer: kalvinter 1.1 (ts)\r\nContent-Type: video/mp2t\r\n\r\n");
  const std::vector<std::string> lines = root.logMessages();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "open configfile " + gui + " failed (No such device or address)"),
            lines.end());
}

TEST(Startup, UnknownArgumentEndsWithStatus1AndNoOutput) {
  TempRoot root;
  root.writeConfig();
  // Only the exact argument is taken: a different case, no dash, a prefix or a double dash each
  // end with status 1 and no bytes.
  for (const char* argument : {"-TS", "ts", "-t", "--ts"}) {
    Outcome outcome = run(root, {argument}, "GET / HTTP/1.1\r\n");
    EXPECT_EQ(outcome.status, 1) << argument;
    EXPECT_EQ(outcome.received, "") << argument;
  }
}

TEST(Startup, RequestsAreAnsweredByteForByte) {
  struct Case {
    const char* argument;
    const char* request;
    const char* answer;
    int status;
    // Matched only among the log lines of that process's pid, so earlier cases cannot satisfy it.
    const char* logged;  // one of the process's log lines begins with this
  };
  const Case cases[] = {
      // Players and media servers probe with HEAD before they play.
      {"-ts", "HEAD / HTTP/1.1\r\n", "HTTP/1.1 200 OK\r\nServer: kalvinter 1.1 (ts)\r\nContent-Type: video/mp2t\r\n\r\n", 0,
       "head request"},
      {"-tsfile", "HEAD /a.ts HTTP/1.1\r\n", "HTTP/1.1 404 Not Found\r\nServer: kalvinter 1.1 (tsfile)\r\n\r\n", 1,
       "cannot open a.ts: No such file or directory"},
      {"-ts", "get / HTTP/1.1\r\n", "HTTP/1.1 400 Bad request\r\nServer: kalvinter 1.1 (ts)\r\n\r\n", 1, "request get"},
      {"-ts", "GET", "HTTP/1.1 400 Bad request\r\nServer: kalvinter 1.1 (ts)\r\n\r\n", 1,
       "request refused: the client closed before the end of its request line"},
      {"-tsfilex", "POST /a.ts HTTP/1.1\r\n", "HTTP/1.1 400 Bad request\r\nServer: kalvinter 1.1 (tsfilex)\r\n\r\n", 1,
       "request POST"},
      {"-tsfile", "GET /missing.ts HTTP/1.1\r\n", "HTTP/1.1 404 Not Found\r\nServer: kalvinter 1.1 (tsfile)\r\n\r\n", 1,
       "cannot open missing.ts: No such file or directory"},
      // The client has shut its side before the end of the line: it is not served.
      {"-tsfile", "GET /missing.ts", "HTTP/1.1 400 Bad request\r\nServer: kalvinter 1.1 (tsfile)\r\n\r\n", 1,
       "request refused: the client closed before the end of its request line"},
      // No DVR device under the root.
      {"-ts", "GET /apid=0x1ff HTTP/1.1\r\n", "HTTP/1.1 503 Service Unavailable\r\nServer: kalvinter 1.1 (ts)\r\n\r\n", 1,
       "cannot open "},
  };
  TempRoot root;
  root.writeConfig();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Started started = startProgram(root, {c.argument});
    sendAll(started.client, c.request);
    // A request with no line end is followed by shutting the write side, so the program sees the
    // client close before the end of its request line.
    if (std::string(c.request).find('\n') == std::string::npos) shutdown(started.client, SHUT_WR);
    EXPECT_EQ(receiveAll(started.client, 10), c.answer);
    EXPECT_EQ(waitExit(started.pid, 10), c.status);
    close(started.client);
    const std::vector<std::string> lines = root.logMessagesOf(started.pid);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(c.logged); }))
        << root.log();
  }
}

TEST(Startup, APathThatDoesNotFitIsRefused) {
  TempRoot root;
  root.writeConfig();
  // A path of 1100 characters is answered 400 and exit 1, not looked up.
  Outcome outcome = run(root, {"-tsfile"}, "GET /" + std::string(1100, 'p') + ".ts HTTP/1.1\r\n");
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.received, "HTTP/1.1 400 Bad request\r\nServer: kalvinter 1.1 (tsfile)\r\n\r\n");
}

const std::string kLiveUnavailable = "HTTP/1.1 503 Service Unavailable\r\nServer: kalvinter 1.1 (ts)\r\n\r\n";

// A stream that cannot follow the box is refused, not answered 200 with nothing after it.
TEST(Startup, UnreachableCaDaemonIsTriedFiveTimesThen503AndStatus255) {
  TempRoot root;
  root.writeConfig();
  // An empty dvr1 lets the source open, so the program goes on to the CA daemon, where nothing is
  // listening.
  root.writeFile("/dev/dvb/card0/dvr1", "");
  auto begin = std::chrono::steady_clock::now();
  Outcome outcome = run(root, {"-ts"}, "GET / HTTP/1.1\r\n", 30);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_EQ(outcome.status, 255);
  EXPECT_EQ(outcome.received, kLiveUnavailable);
  std::vector<std::string> lines = root.logMessages();
  std::string socketPath = root.path + "/tmp/.listen.camd.socket";
  std::vector<std::string> attempts;
  for (const std::string& line : lines) {
    // "connecting to" and "error reading" are both 13 characters, so substr(0, 13) reduces each
    // attempt line to its kind.
    if (line == "connecting to capmt" || line.starts_with("error reading capmt from " + socketPath + ": ")) {
      attempts.push_back(line.substr(0, 13));
    }
  }
  // Ten lines alternating connect and error are five attempts; the spacing between them makes the
  // whole run exceed four seconds.
  ASSERT_EQ(attempts.size(), 10u);
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    EXPECT_EQ(attempts[i], i % 2 == 0 ? "connecting to" : "error reading") << i;
  }
  EXPECT_EQ(lines.back(), "EXIT could not connect to " + socketPath);
  EXPECT_GT(seconds, 4.0);
}

// Told to stop before the box named a service: 503, as a stream taken before its answer.
TEST(Startup, SigtermDuringTheConnectionAttemptsEndsWith503AndStatus1) {
  TempRoot root;
  root.writeConfig();
  root.writeFile("/dev/dvb/card0/dvr1", "");
  Started started = startProgram(root, {"-ts"});
  sendAll(started.client, "GET / HTTP/1.1\r\n");
  const auto tried = [&] {
    const std::vector<std::string> lines = root.logMessages();
    return std::find(lines.begin(), lines.end(), "connecting to capmt") != lines.end();
  };
  // Polls the log every 10 ms for up to 10 s until the first attempt appears, then waits 300 ms
  // more so SIGTERM arrives during the attempts.
  for (int wait = 0; wait < 1000 && !tried(); ++wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(tried());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  kill(started.pid, SIGTERM);
  EXPECT_EQ(receiveAll(started.client, 10), kLiveUnavailable);
  EXPECT_EQ(waitExit(started.pid, 10), 1);
  close(started.client);
  std::vector<std::string> lines = root.logMessages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "sighandler");
  // The signal must come before a second attempt starts, so exactly one connect line is logged.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "connecting to capmt"), 1);
}

// No CA PMT message within 0.5 s: the box is in standby, and the player is told so.
TEST(Startup, ACaDaemonThatStaysSilentMeansStandbyAnd503) {
  TempRoot root;
  root.writeConfig();
  root.writeFile("/dev/dvb/card0/dvr1", "");
  // The socket listens but never accepts or writes: the connect succeeds through the backlog, and
  // no CA PMT ever arrives.
  int daemon = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(kv::bindUnix(daemon, root.path + "/tmp/.listen.camd.socket"), 0);
  ASSERT_EQ(listen(daemon, 4), 0);
  Outcome outcome = run(root, {"-ts"}, "GET / HTTP/1.1\r\n");
  close(daemon);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.received, kLiveUnavailable);
  std::vector<std::string> lines = root.logMessages();
  // The log's last seven lines must match exactly, spacing included, ending with the standby
  // timeout and EXIT.
  std::vector<std::string> expectedEnd = {"setState st_init => st_waitforcapmt",
                                          "consumer) so_sndbuf <= 5020 = 0",
                                          "consumer) so_rcvbuf <= 4096 =0 ",
                                          "enter loop",
                                          "nonstream len = 0",
                                          "timeout on waitforcapmt, box probably in standby => exit",
                                          "EXIT"};
  ASSERT_GE(lines.size(), expectedEnd.size());
  EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<std::ptrdiff_t>(expectedEnd.size()), lines.end()),
            expectedEnd);
}

TEST(Startup, LogShowsTheStartAndTheFirstTransition) {
  TempRoot root;
  root.writeConfig("buffersize = 5000\n");
  Outcome outcome = run(root, {"-tsfile"}, "GET /missing.ts HTTP/1.1\r\n");
  EXPECT_EQ(outcome.status, 1);
  std::vector<std::string> lines = root.logMessages();
  ASSERT_GE(lines.size(), 2u);
  // The first log line must read bufsize=100000, and the request line is logged with its trailing
  // \r.
  EXPECT_EQ(lines[0], " Log opened (bufsize=100000)");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "request GET /missing.ts HTTP/1.1\r"), lines.end());
}

}  // namespace
}  // namespace kvtest
