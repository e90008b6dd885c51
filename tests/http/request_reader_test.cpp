// The request reader: the request line and the header lines, each bounded in bytes and time.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <csignal>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/request_message.h"
#include "http/request_reader.h"

namespace {

// The two ends of one connected Unix stream socket: the test writes to client and the reader reads
// from server.
struct Pair {
  int client;
  int server;
};

// This uses EXPECT_EQ rather than ASSERT_EQ, since a fatal assertion cannot be used in a function
// that returns a value.
Pair socketPair() {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  return {fds[0], fds[1]};
}

void expectRead(const kv::LineRead& read, int stored, kv::LineEnd end) {
  EXPECT_EQ(read.stored, stored);
  EXPECT_EQ(read.end, end);
}

// The line is 22 bytes including "\r\n". The 13 bytes of headers after it must still be in the
// socket for the header reader to take.
TEST(RequestLine, StopsAfterTheNewlineAndLeavesTheRestUnread) {
  Pair pair = socketPair();
  const std::string sent = "GET /apid=1 HTTP/1.1\r\nHost: box\r\n\r\n";
  ASSERT_EQ(write(pair.client, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  std::array<char, 200> line{};
  expectRead(kv::readRequestLine(pair.server, line), 22, kv::LineEnd::newline);
  // STREQ relies on the reader ending the stored bytes with a NUL.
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
  // A client that closes mid-line still yields its 8 bytes, marked closed rather than newline.
  expectRead(kv::readRequestLine(pair.server, line), 8, kv::LineEnd::closed);
  EXPECT_STREQ(line.data(), "GET /cut");
  close(pair.server);

  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  ASSERT_EQ(write(pipeFds[1], "GET /a\nmore", 11), 11);
  // A pipe works as well as a socket, and a bare "\n" ends the line: 7 bytes are stored and "more"
  // is left.
  expectRead(kv::readRequestLine(pipeFds[0], line), 7, kv::LineEnd::newline);
  EXPECT_STREQ(line.data(), "GET /a\n");
  close(pipeFds[1]);
  close(pipeFds[0]);

  // The buffer is 100 bytes larger than kRequestLineMax, so the limit, not the buffer, stops the
  // 100000-byte flood; the byte at index kRequestLineMax is the terminating NUL.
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
  // The third argument bounds the wait. After 100 ms the 9 partial bytes come back marked
  // deadline, and a second call on a silent socket stores 0.
  expectRead(kv::readRequestLine(pair.server, line, std::chrono::milliseconds(100)), 9, kv::LineEnd::deadline);
  EXPECT_STREQ(line.data(), "GET /slow");
  expectRead(kv::readRequestLine(pair.server, line, std::chrono::milliseconds(100)), 0, kv::LineEnd::deadline);
  close(pair.client);
  close(pair.server);
}

// An empty handler, so SIGALRM interrupts blocking calls instead of ending the process.
void onAlarm(int) {}

// A signal that does not end the process interrupts the waits (no SA_RESTART, as the program
// installs its handlers); the line still comes whole, and within its deadline only.
TEST(RequestLine, SignalsNeitherCutTheWaitShortNorStretchIt) {
  struct sigaction action {};
  action.sa_handler = onAlarm;
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &saved), 0);
  // A 2 ms interval means about 75 signals land during the sender's 150 ms pause, and each one can
  // wake the reader early.
  const itimerval every2ms{{0, 2000}, {0, 2000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every2ms, nullptr), 0);

  Pair pair = socketPair();
  std::thread sender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(write(pair.client, "GET / HTTP/1.1\r\n", 16), 16);
  });
  std::array<char, 200> line{};
  expectRead(kv::readRequestLine(pair.server, line, std::chrono::milliseconds(5000)), 16, kv::LineEnd::newline);
  sender.join();
  // With signals still arriving, a silent socket must end at the 300 ms deadline with nothing
  // stored.
  expectRead(kv::readRequestLine(pair.server, line, std::chrono::milliseconds(300)), 0, kv::LineEnd::deadline);

  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &saved, nullptr);
  close(pair.client);
  close(pair.server);
}

TEST(HeaderLines, ReadUpToTheEmptyLineAndFoundWithoutRegardToCase) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const std::string sent = "Host: box\r\nrange:  bytes=5-\r\nRange: bytes=7-\r\n\r\nbody";
  ASSERT_EQ(write(pair[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  std::array<char, 200> block{};
  const int length =
      kv::readHeaderLines(pair[0], block, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  // readHeaderLines returns the length up to and including the empty line; the 4 body bytes stay
  // unread.
  EXPECT_EQ(length, static_cast<int>(sent.size()) - 4) << "the body stays unread";
  const std::string_view lines{block.data(), static_cast<std::size_t>(length)};
  // headerValue matches names in any case and returns the first of two Range lines, trimmed of its
  // leading spaces. It returns an empty value for an absent name.
  EXPECT_EQ(kv::headerValue(lines, "range"), "bytes=5-");
  EXPECT_EQ(kv::headerValue(lines, "HOST"), "box");
  EXPECT_EQ(kv::headerValue(lines, "accept"), "");

  close(pair[0]);
  close(pair[1]);

  // A client that sends no header lines at all is given up after a short wait, not after the
  // whole deadline.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(kv::readHeaderLines(pair[0], block, before + std::chrono::seconds(10)), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  close(pair[0]);
  close(pair[1]);
}

}  // namespace
