// A recording streamed through rings of every allowed size: nothing lost, repeated or
// reordered, and the end of the file written out to its last byte.
#include <cstdio>

#include "buffer_fixture.h"
#include "common/hex_match.h"

namespace {

class FileStreamTest : public kvtest::RecordingTest {
 protected:
  void SetUp() override {
    RecordingTest::SetUp();
    connectClient(ClientKind::pipe);
  }
};

// The event loop's file-mode pass: read while the reader wants to, write above 20000 bytes or,
// once the file has ended, whatever is left; the client takes varying amounts.
TEST_F(FileStreamTest, EveryRingSizeDeliversTheWholeRecording) {
  const std::int32_t sizes[] = {100000, 113999, 150000, 400000, 940000};
  for (std::int32_t size : sizes) {
    SCOPED_TRACE(size);
    useRing(size);
    reader_ = startedReader();
    sent_.clear();
    openRecording(1500000 + 77);
    std::uint32_t draw = 12345;
    int passes = 0;
    while (!(reader_.atEnd && kv::ringFill(ring_) == 0) && passes < 100000) {
      ++passes;
      if (kv::fileReadWanted(reader_, ring_)) kv::readSource(reader_, ring_, state_);
      const std::int32_t fill = kv::ringFill(ring_);
      if (fill > 20000 || (reader_.atEnd && fill > 0)) kv::writeClient(writer_, ring_, reader_, state_);
      draw = draw * 1103515245u + 12345u;
      receive((draw >> 8) % 70000);
      ASSERT_FALSE(kv::quitRequested());
    }
    receive(SIZE_MAX);
    EXPECT_TRUE(reader_.atEnd);
    EXPECT_EQ(kv::ringFill(ring_), 0);
    EXPECT_TRUE(kvtest::bytesEqual(sent_, recording_));
    EXPECT_EQ(countLogged("buffer overflow"), 0);
    close(file_);
    file_ = -1;
  }
}

TEST_F(FileStreamTest, EndOfFileSendsTheLastSmallRemainder) {
  useRing(940000);
  openRecording(3000);
  kv::readSource(reader_, ring_, state_);
  ASSERT_EQ(reader_.bytesRead, 3000);
  EXPECT_FALSE(reader_.atEnd);
  kv::writeClient(writer_, ring_, reader_, state_);
  receive(SIZE_MAX);
  EXPECT_TRUE(sent_.empty());

  EXPECT_TRUE(kv::fileReadWanted(reader_, ring_));
  kv::readSource(reader_, ring_, state_);
  EXPECT_TRUE(reader_.atEnd);
  EXPECT_FALSE(kv::fileReadWanted(reader_, ring_));
  kv::writeClient(writer_, ring_, reader_, state_);
  receive(SIZE_MAX);
  EXPECT_EQ(kv::ringFill(ring_), 0);
  EXPECT_TRUE(kvtest::bytesEqual(sent_, recording_));
}

TEST_F(FileStreamTest, ReadWantedWhileFreeSpaceExceedsTheSmallerOfHalfTheRingAnd200000) {
  struct Case {
    std::int32_t size, fill;
    bool wanted;
  };
  const Case cases[] = {
      {100000, 49999, true},   {100000, 50000, false}, {400000, 199999, true},
      {400000, 200000, false}, {940000, 739999, true}, {940000, 740000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " fill " << c.fill);
    useRing(c.size);
    streamFrom(kv::SourceMode::file, kv::st_streaming, -1);
    place(1, 1 + c.fill, c.size);
    EXPECT_EQ(kv::fileReadWanted(reader_, ring_), c.wanted);
  }
}

// In a small ring a file read stops a byte short of unsent data instead of overwriting it.
TEST_F(FileStreamTest, FileReadStopsShortOfUnsentData) {
  useRing(100000);
  openRecording(200000);
  place(50000, 10000, 85000);
  kv::readSource(reader_, ring_, state_);
  EXPECT_EQ(reader_.bytesRead, 39999);
  EXPECT_EQ(writeOffset(), 49999);
  EXPECT_EQ(readOffset(), 50000);
  EXPECT_EQ(countLogged("buffer overflow"), 0);
}

// A failing read (here a directory: EISDIR on every read) ends the recording like its end,
// with the error named; a would-block read does not.
TEST_F(FileStreamTest, AReadErrorEndsTheRecordingWithTheErrorNamed) {
  useRing(940000);
  int directory = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  streamFrom(kv::SourceMode::file, kv::st_streaming, directory);
  place(0, 3000, 940000);
  kv::readSource(reader_, ring_, state_);
  EXPECT_TRUE(reader_.atEnd);
  EXPECT_FALSE(kv::fileReadWanted(reader_, ring_));
  EXPECT_EQ(writeOffset(), 3000);
  EXPECT_EQ(countLogged("read error on the recording: Is a directory, 3000 bytes left to send"), 1);
  close(directory);

  reader_ = startedReader();
  kvtest::FdPair empty;
  kvtest::openSourcePipe(empty);
  streamFrom(kv::SourceMode::file, kv::st_streaming, empty.first);
  kv::readSource(reader_, ring_, state_);
  EXPECT_FALSE(reader_.atEnd);
}

}  // namespace
