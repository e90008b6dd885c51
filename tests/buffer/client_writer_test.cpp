// The client writer: hold-back, the drive to the lap end, the yield to an overdue read, and
// what a full or closed client socket does.
#include <csignal>

#include "buffer_fixture.h"
#include "common/hex_match.h"

namespace {

using kvtest::BufferTest;

// Offsets in the tests below are relative to the ring's start and stay inside this size; the
// wrapping cases put the lap end at 935000, below it.
constexpr std::int32_t kSize = 940000;

// The writer's setting: a pattern-filled ring, a non-blocking client pipe the test drains,
// streaming state and a paced read that is far from due.
class WriterTest : public BufferTest {
 protected:
  void SetUp() override {
    BufferTest::SetUp();
    useRing(kSize);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    client_.first = ends[0];
    client_.second = ends[1];
    // F_SETPIPE_SZ may round the size up, so only a minimum is checked; with at least 1 MiB, the
    // 300000 bytes a call can write all fit, and the pipe's capacity does not cap how much one
    // call writes.
    ASSERT_GE(fcntl(client_.second, F_SETPIPE_SZ, 1 << 20), 1 << 20);
    kvtest::setNonBlocking(client_.first);
    kvtest::setNonBlocking(client_.second);
    writer_.fd = client_.second;
    state_ = kv::st_streaming;
    // A read that is not yet due never cuts a call short unless a test says so.
    kv::TimeValue later = kv::monotonicNow();
    // A thousand seconds ahead puts nextRead well beyond any test's run.
    later.seconds += 1000;
    reader_.nextRead = later;
  }

  // The ring's bytes [from, from + count) as the test filled them.
  static std::vector<std::uint8_t> ringBytes(std::int32_t from, std::int32_t count) {
    // Rebuilds the expected bytes from patternByte, matching what useRing wrote at each offset, so
    // a byte the writer sent from the wrong place shows up as a mismatch.
    std::vector<std::uint8_t> bytes;
    for (std::int32_t i = 0; i < count; ++i)
      bytes.push_back(kvtest::patternByte(static_cast<std::size_t>(from + i)));
    return bytes;
  }

  // The read end does not block, so drainAll stops at EAGAIN and returns only what is waiting now.
  std::vector<std::uint8_t> received() { return kvtest::drainAll(client_.first); }

  kvtest::FdPair client_;
};

TEST_F(WriterTest, SmallRemainderWaitsWhileStreaming) {
  kvtest::useSettings([](kv::Config& settings) { settings.logwritespeed = 2; });
  place(100000, 103000, kSize);
  kv::writeClient(writer_, ring_, reader_, state_);
  EXPECT_EQ(readOffset(), 100000);
  EXPECT_TRUE(received().empty());
  EXPECT_EQ(countLogged("[speedsample] written 0 in 0 msec = 0 kB/s start=2KB todo=2KB"), 1);
}

// sendPromptly lets exactly the 1000 waiting bytes past the threshold; once they are gone,
// promptLeft is back to 0 and 3000 bytes wait again.
TEST_F(WriterTest, PromptBytesGoOutWhileStreamingThenTheThresholdHoldsAgain) {
  place(100000, 101000, kSize);
  kv::sendPromptly(writer_, 1000);
  kv::writeClient(writer_, ring_, reader_, state_);
  EXPECT_EQ(readOffset(), 101000);
  EXPECT_TRUE(kvtest::bytesEqual(received(), ringBytes(100000, 1000)));
  EXPECT_EQ(writer_.promptLeft, 0);

  place(101000, 104000, kSize);
  kv::writeClient(writer_, ring_, reader_, state_);
  EXPECT_EQ(readOffset(), 101000) << "the data after them waits for the threshold";
}

// In any state other than streaming, the same 3000 bytes go out at once, and no speed line is
// written.
TEST_F(WriterTest, AnyRemainderGoesOutsideStreaming) {
  state_ = kv::st_waitafterzap;
  kvtest::useSettings([](kv::Config& settings) { settings.logwritespeed = 2; });
  place(100000, 103000, kSize);
  kv::writeClient(writer_, ring_, reader_, state_);
  EXPECT_EQ(readOffset(), 103000);
  EXPECT_TRUE(kvtest::bytesEqual(received(), ringBytes(100000, 3000)));
  EXPECT_EQ(countLogged("[speedsample]"), 0);
}

TEST_F(WriterTest, DrivesToTheLapEnd) {
  struct Case {
    std::int32_t writeAfterWrap;
    std::int32_t expectRead;
  };
  // After the wrap the start of the memory goes out too when more than 4000 bytes wait there.
  const Case cases[] = {{10000, 10000}, {3000, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writeAfterWrap);
    place(934000, c.writeAfterWrap, 935000);
    kv::writeClient(writer_, ring_, reader_, state_);
    EXPECT_EQ(readOffset(), c.expectRead);
    std::vector<std::uint8_t> expected = ringBytes(934000, 1000);
    std::vector<std::uint8_t> front = ringBytes(0, c.expectRead);
    expected.insert(expected.end(), front.begin(), front.end());
    EXPECT_TRUE(kvtest::bytesEqual(received(), expected));
  }
}

// 300000 bytes wait; with the read overdue, the call stops after the 200000 bytes of four chunks.
TEST_F(WriterTest, YieldsAfterFourChunksWhenTheReadIsOverdue) {
  struct Case {
    bool overdue;
    std::int32_t expectWritten;
  };
  const Case cases[] = {{true, 200000}, {false, 300000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.overdue);
    kv::TimeValue due = kv::monotonicNow();
    // One second back makes the read overdue; a thousand seconds ahead makes it not due.
    due.seconds += c.overdue ? -1 : 1000;
    reader_.nextRead = due;
    place(100000, 400000, kSize);
    kv::writeClient(writer_, ring_, reader_, state_);
    EXPECT_EQ(writer_.bytesWritten, c.expectWritten);
    EXPECT_EQ(readOffset(), 100000 + c.expectWritten);
    EXPECT_TRUE(kvtest::bytesEqual(received(), ringBytes(100000, c.expectWritten)));
  }
}

TEST_F(WriterTest, FullSocketEndsTheCallAfterWhatItTook) {
  kvtest::FdPair peer;
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  peer.first = ends[0];
  peer.second = ends[1];
  // Room for about one and a half chunks: the first write is taken whole, the second in part,
  // the third fails with EAGAIN.
  const int sendBuffer = 40000;
  ASSERT_EQ(setsockopt(peer.second, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
  kvtest::setNonBlocking(peer.first);
  kvtest::setNonBlocking(peer.second);
  writer_.fd = peer.second;
  place(100000, 400000, kSize);
  kv::writeClient(writer_, ring_, reader_, state_);
  // EAGAIN only ends this call; it does not end the process.
  EXPECT_FALSE(kv::quitRequested());
  const std::int32_t taken = writer_.bytesWritten;
  EXPECT_GT(taken, kv::kClientChunkSize);
  EXPECT_LT(taken, 2 * kv::kClientChunkSize);
  EXPECT_EQ(readOffset(), 100000 + taken);

  // The next writable socket brings the next call, which goes on from there.
  std::vector<std::uint8_t> sent = kvtest::drainAll(peer.first);
  // Draining the peer first makes room, so this call resumes at the readptr the first call left
  // behind.
  kv::writeClient(writer_, ring_, reader_, state_);
  std::vector<std::uint8_t> more = kvtest::drainAll(peer.first);
  sent.insert(sent.end(), more.begin(), more.end());
  EXPECT_TRUE(kvtest::bytesEqual(sent, ringBytes(100000, readOffset() - 100000)));
  EXPECT_GT(readOffset(), 100000 + taken);
}

TEST_F(WriterTest, ClosedClientEndsTheProcessWithoutMovingReadptr) {
  std::signal(SIGPIPE, SIG_IGN);
  close(client_.first);
  client_.first = -1;
  kvtest::useSettings([](kv::Config& settings) { settings.logwritespeed = 2; });
  place(100000, 400000, kSize);
  kv::writeClient(writer_, ring_, reader_, state_);
  EXPECT_TRUE(kv::quitRequested());
  EXPECT_EQ(readOffset(), 100000);
  EXPECT_EQ(writer_.bytesWritten, 0);
  EXPECT_EQ(countLogged("[speedsample] written 0 in 0 msec"), 1);
  std::signal(SIGPIPE, SIG_DFL);
}

// One of several clients that has gone ends nothing: its writer is marked, the others go on.
TEST_F(WriterTest, ClosedClientOfSeveralIsMarkedAndEndsNothing) {
  std::signal(SIGPIPE, SIG_IGN);
  close(client_.first);
  client_.first = -1;
  // With endOnError cleared, a write error marks this writer as failed instead of asking the
  // process to quit.
  writer_.endOnError = false;
  place(100000, 400000, kSize);
  kv::writeClient(writer_, ring_, reader_, state_);
  EXPECT_FALSE(kv::quitRequested());
  EXPECT_TRUE(writer_.failed);
  EXPECT_EQ(writer_.bytesSent, 0);
  std::signal(SIGPIPE, SIG_DFL);
}

TEST_F(WriterTest, SpeedLineLevels) {
  struct Case {
    std::int32_t level;
    kv::StreamState state;
    bool wraps;
    int lines;
  };
  // Level 0 writes no speed lines; level 1 writes one only when the write crosses the lap end;
  // level 2 writes one on every call while streaming, but none in st_waitforpmt.
  const Case cases[] = {
      {0, kv::st_streaming, true, 0},   {1, kv::st_streaming, false, 0},
      {1, kv::st_streaming, true, 1},   {2, kv::st_streaming, false, 1},
      {2, kv::st_waitforpmt, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "logwritespeed " << c.level << " wraps " << c.wraps);
    kvtest::useSettings([&](kv::Config& settings) { settings.logwritespeed = c.level; });
    state_ = c.state;
    if (c.wraps) {
      // 5000 bytes up to the lap end at 935000, then 5000 more from the start of the memory.
      place(930000, 5000, 935000);
    } else {
      place(100000, 110000, kSize);
    }
    const int before = countLogged("[speedsample] written");
    kv::writeClient(writer_, ring_, reader_, state_);
    EXPECT_EQ(countLogged("[speedsample] written") - before, c.lines);
    // Empties the pipe so that the next case starts with its full capacity.
    received();
  }
}

}  // namespace
