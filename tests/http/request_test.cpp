// The request line reader and the live-mode query keys.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <csignal>
#include <unistd.h>

#include <array>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/request.h"
#include "psi/audio_preference.h"
#include "service/extra_pids.h"

namespace {

// One extra PID as its kind and number; the defaulted == lets whole vectors be compared.
struct Pid {
  kv::ExtraPidKind kind;
  std::int32_t pid;
  bool operator==(const Pid&) const = default;
};

struct QueryCase {
  std::string_view afterGet;  // the request line from right after "GET /"
  std::vector<Pid> pids;
  std::string lang;
  std::int32_t langpid;
};

// Keys count only at the start or after '&', so a leading '?' hides the first one, and they are
// case-sensitive, so APID is ignored. Numbers read as hex after 0x, octal after a leading 0,
// decimal otherwise: 0x1ff and 0777 are 511, 010 is 8, 0x100 is 256, 0x44 is 68. apid, vpid and
// pmt add audio, video and section PIDs in order. The last lang and last valid langpid win, and
// lang keeps at most 100 characters.
TEST(Query, KeysOfTheLiveUrl) {
  using enum kv::ExtraPidKind;
  using namespace std::string_view_literals;
  const std::string longLang(150, 'x');
  const std::string longToken = "lang=" + longLang + " HTTP/1.1\r\n";
  const QueryCase cases[] = {
      {" HTTP/1.1\r\n", {}, "", 0},
      {"?apid=0x1ff HTTP/1.1\r\n", {}, "", 0},
      {"&apid=0x1ff HTTP/1.1\r\n", {{audio, 511}}, "", 0},
      {"apid=0x1ff HTTP/1.1\r\n", {{audio, 511}}, "", 0},
      {"apid=511&&&apid=0777 HTTP/1.1\r\n", {{audio, 511}, {audio, 511}}, "", 0},
      {"apid=&vpid=0x100 HTTP/1.1\r\n", {{video, 256}}, "", 0},
      {"pmt=010&vpid=0x100&APID=5 HTTP/1.1\r\n", {{section, 8}, {video, 256}}, "", 0},
      {"apid=0x1ff&lang=deu HTTP/1.1\r\n", {{audio, 511}}, "deu", 0},
      {"lang=deu&lang=eng HTTP/1.1\r\n", {}, "eng", 0},
      {"lang= HTTP/1.1\r\n", {}, "HTTP/1.1", 0},
      {"lang=\r\n", {}, "", 0},
      {"langpid=0x44 HTTP/1.1\r\n", {}, "", 68},
      {"langpid=x&langpid=-3 HTTP/1.1\r\n", {}, "", -3},
      {"lan=deu&pmt HTTP/1.1\r\n", {}, "", 0},
      {longToken, {}, longLang.substr(0, 100), 0},
      {"apid=0x1ff\0&vpid=0x100 HTTP/1.1\r\n"sv, {{audio, 511}}, "", 0},  // the text ends at a NUL byte
  };
  // The extra PIDs and the audio wish are shared state that parseQuery adds to, so both are
  // cleared before each case.
  for (const QueryCase& c : cases) {
    kv::resetExtraPids();
    kv::resetAudioWish();
    kv::parseQuery(c.afterGet);
    std::vector<Pid> pids;
    for (const kv::ExtraPid& extra : kv::extraPids()) pids.push_back({extra.kind, extra.pid});
    EXPECT_EQ(pids, c.pids) << c.afterGet;
    EXPECT_EQ(std::string(kv::audioWishLang()), c.lang) << c.afterGet;
    EXPECT_EQ(kv::audioWishPid(), c.langpid) << c.afterGet;
  }
}

TEST(Query, ExtraPidsStopAtTheTableSize) {
  kv::resetExtraPids();
  std::string query;
  // Forty apid keys, each followed by '&', with no request tail after the last.
  for (int pid = 1; pid <= 40; ++pid) query += "apid=" + std::to_string(pid) + "&";
  kv::parseQuery(query.c_str());
  // Only the first 32 are kept. The last entry holds PID 32, so later keys are dropped rather than
  // overwriting earlier ones.
  ASSERT_EQ(kv::extraPids().size(), 32u);
  EXPECT_EQ(kv::extraPids()[31].pid, 32);
}

struct Pair {
  int client;
  int server;
};

// This uses EXPECT_EQ because a fatal assertion cannot be used in a function returning a value.
Pair socketPair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {fds[0], fds[1]};
}

// Checks both how many bytes were stored and why reading stopped.
void expectRead(const kv::LineRead& read, int stored, kv::LineEnd end) {
  EXPECT_EQ(read.stored, stored);
  EXPECT_EQ(read.end, end);
}

TEST(RequestLine, StopsAfterTheNewlineAndLeavesTheRestUnread) {
  Pair pair = socketPair();
  const std::string sent = "GET /apid=1 HTTP/1.1\r\nHost: box\r\n\r\n";
  ASSERT_EQ(write(pair.client, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  std::array<char, 200> line{};
  // The read stores 22 bytes up to and including "\r\n"; the 13 header bytes stay in the socket.
  expectRead(kv::readRequestLine(pair.server, line), 22, kv::LineEnd::newline);
  EXPECT_STREQ(line.data(), "GET /apid=1 HTTP/1.1\r\n");
  std::array<char, 64> rest{};
  EXPECT_EQ(read(pair.server, rest.data(), rest.size()), 13);
  close(pair.client);
  close(pair.server);
}

TEST(RequestLine, EndsWhereTheClientClosesOrAtTheLimit) {
  Pair pair = socketPair();
  ASSERT_EQ(write(pair.client, "GET /cut", 8), 8);
  close(pair.client);
  std::array<char, 200> line{};
  // The client closed after 8 bytes without a newline, so the end is closed.
  expectRead(kv::readRequestLine(pair.server, line), 8, kv::LineEnd::closed);
  EXPECT_STREQ(line.data(), "GET /cut");
  close(pair.server);

  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  ASSERT_EQ(write(pipeFds[1], "GET /a\nmore", 11), 11);
  expectRead(kv::readRequestLine(pipeFds[0], line), 7, kv::LineEnd::newline);
  EXPECT_STREQ(line.data(), "GET /a\n");
  close(pipeFds[1]);
  close(pipeFds[0]);

  // The 100 spare bytes past kRequestLineMax show that the limit, not the buffer, ends the read,
  // with a NUL written at that index.
  std::vector<char> big(kv::kRequestLineMax + 100);
  const std::string flood(100000, 'x');
  pair = socketPair();
  ASSERT_EQ(write(pair.client, flood.data(), flood.size()), static_cast<ssize_t>(flood.size()));
  expectRead(kv::readRequestLine(pair.server, big), kv::kRequestLineMax, kv::LineEnd::limit);
  EXPECT_EQ(big[kv::kRequestLineMax], '\0');
  close(pair.client);
  close(pair.server);
}

TEST(RequestLine, AClientThatNeverFinishesItsLineIsNotWaitedForForever) {
  Pair pair = socketPair();
  ASSERT_EQ(write(pair.client, "GET /slow", 9), 9);
  std::array<char, 200> line{};
  expectRead(kv::readRequestLine(pair.server, line, std::chrono::milliseconds(100)), 9, kv::LineEnd::deadline);
  EXPECT_STREQ(line.data(), "GET /slow");
  // A second call on a socket with nothing more to send stores 0 and again ends at the deadline.
  expectRead(kv::readRequestLine(pair.server, line, std::chrono::milliseconds(100)), 0, kv::LineEnd::deadline);
  close(pair.client);
  close(pair.server);
}

// The handler is empty so that SIGALRM interrupts waits without ending the process.
void onAlarm(int) {}

// A signal that does not end the process interrupts the waits (no SA_RESTART, as the program
// installs its handlers); the line still comes whole, and within its deadline only.
TEST(RequestLine, SignalsNeitherCutTheWaitShortNorStretchIt) {
  struct sigaction action {};
  action.sa_handler = onAlarm;
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &saved), 0);
  // The timer fires every 2 ms, so dozens of signals arrive during the 150 ms before the sender
  // writes.
  const itimerval every2ms{{0, 2000}, {0, 2000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every2ms, nullptr), 0);

  Pair pair = socketPair();
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(write(pair.client, "GET / HTTP/1.1\r\n", 16), 16);
  });
  std::array<char, 200> line{};
  // Despite the signals the whole 16-byte line arrives, well inside the 5 s bound.
  expectRead(kv::readRequestLine(pair.server, line, std::chrono::milliseconds(5000)), 16, kv::LineEnd::newline);
  sender.join();
  expectRead(kv::readRequestLine(pair.server, line, std::chrono::milliseconds(300)), 0, kv::LineEnd::deadline);

  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &saved, nullptr);
  close(pair.client);
  close(pair.server);
}

}  // namespace
