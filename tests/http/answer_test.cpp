// The body of an answer that is no stream (a playlist): sent for as long as the client keeps
// taking it, however slowly, and given up on once it takes nothing for the wait.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "http/answer.h"

namespace {

using namespace std::chrono_literals;

struct Connection {
  int server = -1;  // the program's end, non-blocking, with a small send buffer
  int client = -1;
  Connection() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    server = fds[0];
    client = fds[1];
    const int small = 4096;
    setsockopt(server, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    fcntl(server, F_SETFL, O_NONBLOCK);
  }
  ~Connection() {
    close(server);
    if (client >= 0) close(client);
  }
};

std::string bodyOf(std::size_t size) {
  std::string body(size, '\0');
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 23);
  return body;
}

// Takes `bytes` at a time with a pause between, until `limit` bytes or the peer's close.
std::string readSlowly(int fd, std::size_t bytes, std::chrono::milliseconds pause, std::size_t limit) {
  std::string received;
  std::vector<char> chunk(bytes);
  while (received.size() < limit) {
    const ssize_t got = read(fd, chunk.data(), std::min(bytes, limit - received.size()));
    if (got <= 0) break;
    received.append(chunk.data(), static_cast<std::size_t>(got));
    std::this_thread::sleep_for(pause);
  }
  return received;
}

TEST(AnswerBody, AClientThatKeepsTakingItGetsAllOfItOverLongerThanTheWait) {
  Connection connection;
  const std::string body = bodyOf(150000);
  std::string received;
  // About 100 kB/s: 1.5 s in all, five times the wait.
  std::thread client([&] { received = readSlowly(connection.client, 2000, 20ms, body.size()); });
  EXPECT_TRUE(kv::sendBody(connection.server, body, 300ms));
  shutdown(connection.server, SHUT_WR);
  client.join();
  EXPECT_TRUE(received == body) << received.size() << " of " << body.size() << " bytes";
}

TEST(AnswerBody, AClientThatStopsTakingItOrHasGoneIsGivenUpOn) {
  {
    Connection connection;
    const std::string body = bodyOf(150000);
    std::string received;
    std::thread client([&] { received = readSlowly(connection.client, 2000, 20ms, 10000); });
    EXPECT_FALSE(kv::sendBody(connection.server, body, 300ms));
    client.join();
    EXPECT_EQ(received, body.substr(0, 10000));
  }
  {
    // The program's handler catches SIGPIPE; here it must not end the test.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction saved {};
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved), 0);
    Connection connection;
    close(connection.client);
    connection.client = -1;
    EXPECT_FALSE(kv::sendBody(connection.server, bodyOf(100000), 300ms));
    sigaction(SIGPIPE, &saved, nullptr);
  }
}

}  // namespace
