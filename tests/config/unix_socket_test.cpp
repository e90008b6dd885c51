// Unix sockets at a path and descriptors passed with a message: the address refused whole when the
// path does not fit, descriptors beyond the receiver's room closed, a cut message told.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>

#include "config/unix_socket.h"

namespace {

TEST(UnixSocket, APathNoAddressHoldsReachesNoCall) {
  const std::string tooLong(sizeof(sockaddr_un::sun_path) + 1, 'x');
  const struct {
    std::string path;
    int error;
  } cases[] = {{tooLong, ENAMETOOLONG}, {"", ENOENT}};
  for (const auto& c : cases) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(kv::bindUnix(fd, c.path), -1);
    EXPECT_EQ(errno, c.error) << c.path.size();
    errno = 0;
    EXPECT_EQ(kv::connectUnix(fd, c.path), -1);
    EXPECT_EQ(errno, c.error) << c.path.size();
    close(fd);
  }
}

TEST(UnixSocket, BoundPathIsReachedAndTheServerKnowsItsPeer) {
  char folder[] = "/tmp/unix_socket_testXXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/s";
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(kv::bindUnix(listener, path), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(kv::connectUnix(client, path), 0);
  const int served = accept(listener, nullptr, nullptr);
  ASSERT_GE(served, 0);
  const std::optional<ucred> peer = kv::unixPeer(served);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->pid, getpid());
  EXPECT_EQ(peer->uid, geteuid());
  for (const int fd : {served, client, listener}) close(fd);
  unlink(path.c_str());
  rmdir(folder);
}

// Whether every writing end of the pipe `readEnd` reads from is closed.
bool allWritersClosed(int readEnd) {
  std::array<char, 8> bytes{};
  return read(readEnd, bytes.data(), bytes.size()) == 0;
}

TEST(UnixSocket, DescriptorsBeyondTheReceiversRoomAreClosed) {
  std::array<int, 2> pair{};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair.data()), 0);
  std::array<int, 2> pipeEnds{};
  ASSERT_EQ(pipe2(pipeEnds.data(), O_CLOEXEC | O_NONBLOCK), 0);
  const std::array<int, 3> sent{pipeEnds[1], dup(pipeEnds[1]), dup(pipeEnds[1])};
  const std::array<std::uint8_t, 2> message{'o', 'k'};
  ASSERT_EQ(kv::sendWithDescriptors(pair[0], message, sent, 0), 2);
  for (const int fd : sent) close(fd);

  std::array<std::uint8_t, 8> got{};
  std::array<int, 2> fds{-1, -1};
  const kv::UnixMessage received = kv::receiveWithDescriptors(pair[1], got, fds, MSG_DONTWAIT);
  EXPECT_EQ(received.length, 2);
  EXPECT_EQ(received.fdCount, 2u);
  ASSERT_GE(fds[0], 0);
  ASSERT_GE(fds[1], 0);
  EXPECT_TRUE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(write(fds[1], "x", 1), 1) << "a kept descriptor works";
  close(fds[0]);
  close(fds[1]);
  std::array<char, 1> byte{};
  EXPECT_EQ(read(pipeEnds[0], byte.data(), 1), 1);
  EXPECT_TRUE(allWritersClosed(pipeEnds[0])) << "the third descriptor was left open";
  for (const int fd : {pipeEnds[0], pair[0], pair[1]}) close(fd);
}

TEST(UnixSocket, AMessageLongerThanTheBufferIsToldCut) {
  std::array<int, 2> pair{};
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair.data()), 0);
  const std::array<std::uint8_t, 4> message{1, 2, 3, 4};
  ASSERT_EQ(kv::sendWithDescriptors(pair[0], message, {}, 0), 4);
  std::array<std::uint8_t, 3> got{};
  std::array<int, 1> fds{-1};
  const kv::UnixMessage received = kv::receiveWithDescriptors(pair[1], got, fds, 0);
  EXPECT_EQ(received.length, 3);
  EXPECT_TRUE(received.cut);
  EXPECT_EQ(received.fdCount, 0u);
  const std::array<int, kv::kMaxSentDescriptors + 1> tooMany{};
  errno = 0;
  EXPECT_EQ(kv::sendWithDescriptors(pair[0], message, tooMany, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  close(pair[0]);
  close(pair[1]);
}

}  // namespace
