// What passes over the viewers' socket, on a connected pair: the hand-off waited for without
// blocking, its keys with the one client socket, an ended connection, and the reply.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "process/viewer_socket.h"

namespace {

// The socket pair is non-blocking, so an empty receive returns at once. fds[0] is the requesting
// end and fds[1] the stream's end. The destructor closes only descriptors that are still 0 or
// more, which is why the tests that close one end set it to -1.
struct Pair {
  std::array<int, 2> fds{-1, -1};
  Pair() { socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds.data()); }
  ~Pair() {
    for (const int fd : fds)
      if (fd >= 0) close(fd);
  }
  int request() const { return fds[0]; }
  int stream() const { return fds[1]; }
};

TEST(ViewerSocket, TheHandOffComesWithItsKeysAndTheClient) {
  const Pair connection;
  const Pair client;
  kv::ReceivedHandOff nothing;
  // Nothing has been sent yet, and because the socket is non-blocking the receive reports notYet
  // instead of waiting.
  EXPECT_EQ(kv::receiveHandOff(connection.stream(), nothing), kv::Arrival::notYet);

  // Passes client.stream() along with the keys. A byte written into client.request() is then read
  // through the received descriptor, which shows that it refers to the same socket.
  ASSERT_TRUE(kv::sendHandOff(connection.request(), "lang=deu HTTP/1.1", client.stream()));
  kv::ReceivedHandOff received;
  ASSERT_EQ(kv::receiveHandOff(connection.stream(), received), kv::Arrival::came);
  ASSERT_TRUE(received.handOff);
  EXPECT_EQ(received.handOff->keysText(), "lang=deu");
  ASSERT_EQ(received.fdCount, 1u);
  ASSERT_EQ(write(client.request(), "p", 1), 1);
  char byte = 0;
  EXPECT_EQ(read(received.fds[0], &byte, 1), 1) << "the descriptor is the client's socket";
  // The received descriptor belongs to the test, and Pair closes only its own descriptors.
  close(received.fds[0]);
}

// A closed peer counts as an arrival: the call returns came, but with no hand-off and no
// descriptors.
TEST(ViewerSocket, AnEndedConnectionCameWithNothing) {
  Pair connection;
  close(connection.fds[0]);
  connection.fds[0] = -1;
  kv::ReceivedHandOff received;
  EXPECT_EQ(kv::receiveHandOff(connection.stream(), received), kv::Arrival::came);
  EXPECT_FALSE(received.handOff);
  EXPECT_EQ(received.fdCount, 0u);
}

// After the single 'F' for full has been read, a second wait finds nothing and returns nullopt
// once the 50 ms deadline has passed. A closed peer also ends the wait with nullopt.
TEST(ViewerSocket, TheReplyIsAwaitedUntilTheDeadlineOrTheEnd) {
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(50); };
  {
    const Pair connection;
    ASSERT_TRUE(kv::sendReply(connection.stream(), kv::HandOffReply::full));
    EXPECT_EQ(kv::awaitReply(connection.request(), soon()), static_cast<std::uint8_t>('F'));
    EXPECT_EQ(kv::awaitReply(connection.request(), soon()), std::nullopt) << "no reply within the time";
  }
  {
    Pair connection;
    close(connection.fds[1]);
    connection.fds[1] = -1;
    EXPECT_EQ(kv::awaitReply(connection.request(), std::chrono::steady_clock::now() + std::chrono::seconds(30)),
              std::nullopt);
  }
}

}  // namespace
