// A recording sent straight from the file to the client socket: whole or a byte range, to
// its last byte and no further, with the ring left alone; a source the kernel will not send
// this way goes through the ring from the same byte on; any other failure ends the stream.
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "buffer/file_sender.h"
#include "buffer_fixture.h"
#include "common/hex_match.h"

namespace {

class FileSenderTest : public kvtest::RecordingTest {
 protected:
  void SetUp() override {
    RecordingTest::SetUp();
    sender_ = kv::FileSender{};
    connectClient(ClientKind::socket);
    useRing(100000);
  }

  // The event loop's file-mode pass until the recording has ended and the ring is empty: sent
  // directly while that lasts, else read into the ring and written out; the client takes
  // varying amounts.
  void streamToTheEnd() {
    std::uint32_t draw = 4711;
    for (int passes = 0; !(reader_.atEnd && kv::ringFill(ring_) == 0) && passes < 100000; ++passes) {
      if (kv::sendingDirectly(sender_, reader_)) {
        if (kv::fileSendWanted(reader_)) kv::sendFile(sender_, ring_, reader_, writer_);
      } else {
        if (kv::fileReadWanted(reader_, ring_)) kv::readSource(reader_, ring_, state_);
        const std::int32_t fill = kv::ringFill(ring_);
        if (fill > 20000 || (reader_.atEnd && fill > 0)) kv::writeClient(writer_, ring_, reader_, state_);
      }
      ASSERT_FALSE(kv::quitRequested());
      draw = draw * 1103515245u + 12345u;
      receive((draw >> 8) % 150000);
    }
    receive(SIZE_MAX);
    EXPECT_TRUE(reader_.atEnd);
  }
};

TEST_F(FileSenderTest, TheRecordingOrItsRangeGoesOutDirectlyToItsLastByte) {
  struct Case {
    const char* name;
    std::int64_t first;
    std::int64_t count;  // -1: to the end of the file
    const char* endLine;
  };
  constexpr std::size_t kSize = 1000000 + 77;
  const Case cases[] = {
      {"whole", 0, -1, "end of file, 0 bytes left to send"},
      {"range within a chunk", 5000, 1, "end of range, 0 bytes left to send"},
      {"range ending mid-file", 123457, 600001, "end of range, 0 bytes left to send"},
      {"range to the last byte", 999000, 1077, "end of range, 0 bytes left to send"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reader_ = startedReader();
    sender_ = kv::FileSender{};
    sent_.clear();
    const int endLinesBefore = countLogged(c.endLine);
    openRecording(kSize);
    ASSERT_EQ(lseek(file_, c.first, SEEK_SET), c.first);
    if (c.count >= 0) reader_.fileBytesLeft = c.count;
    streamToTheEnd();
    const std::size_t count = c.count >= 0 ? static_cast<std::size_t>(c.count) : kSize;
    EXPECT_TRUE(kvtest::bytesEqual(sent_, std::span{recording_}.subspan(static_cast<std::size_t>(c.first), count)));
    EXPECT_TRUE(kv::sendingDirectly(sender_, reader_));
    EXPECT_EQ(writeOffset(), 0) << "nothing went through the ring";
    EXPECT_EQ(countLogged(c.endLine) - endLinesBefore, 1);
    EXPECT_EQ(countLogged("sendfile"), 0);
    close(file_);
    file_ = -1;
  }
}

// Sent directly, a recording keeps the speed lines of the reads and writes it stands for: one
// transfer is both, with the figures of the bytes it moved; at level 1 the lines come once for
// every `buffersize` bytes, as they would at each lap of the ring (and at read level 2 the
// lap's own line); above the levels that write them, none.
TEST_F(FileSenderTest, TransfersKeepTheSpeedLinesOfReadsAndWrites) {
  struct Case {
    std::int32_t logreadspeed;
    std::int32_t logwritespeed;
    int readLines;   // -1: one per transfer
    int writeLines;  // -1: one per transfer
    int lapLines;
  };
  constexpr std::size_t kSize = 1000000 + 77;
  constexpr std::int32_t kLap = 100000;
  constexpr Case cases[] = {
      {0, 0, 0, 0, 0}, {1, 1, 10, 10, 0}, {2, 2, -1, -1, 10}, {3, 3, 0, -1, 0}, {0, 1, 0, 10, 0}, {2, 0, -1, 0, 10},
  };
  const std::regex readLine(R"(\[speedsample\] read [0-9]+ bytes in [0-9]+ msec = -?[0-9]+ kB/s todo=0KB)");
  const std::regex writeLine(
      R"(\[speedsample\] written [0-9]+ in [0-9]+ msec = -?[0-9]+ kB/s start=[0-9]+KB todo=[0-9]+KB)");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "logreadspeed " << c.logreadspeed << " logwritespeed " << c.logwritespeed);
    kvtest::useSettings([&](kv::Config& settings) {
      settings.buffersize = kLap;
      settings.logreadspeed = c.logreadspeed;
      settings.logwritespeed = c.logwritespeed;
    });
    reader_ = startedReader();
    sender_ = kv::FileSender{};
    sent_.clear();
    const std::size_t linesBefore = logLines().size();
    openRecording(kSize);
    streamToTheEnd();
    EXPECT_EQ(sent_.size(), kSize);
    int reads = 0;
    int writes = 0;
    int laps = 0;
    const std::vector<std::string> lines = logLines();
    for (std::size_t i = linesBefore; i < lines.size(); ++i) {
      if (lines[i].rfind("[speedsample] read ", 0) == 0) {
        ++reads;
        EXPECT_TRUE(std::regex_match(lines[i], readLine)) << lines[i];
      } else if (lines[i].rfind("[speedsample] written ", 0) == 0) {
        ++writes;
        EXPECT_TRUE(std::regex_match(lines[i], writeLine)) << lines[i];
      } else if (lines[i] == "buffer wrapped around") {
        ++laps;
      }
    }
    // Every transfer moved at most one request: a line for each means at least this many.
    const int leastTransfers = static_cast<int>((kSize + kv::kFileSendSize - 1) / kv::kFileSendSize);
    EXPECT_EQ(reads, c.readLines < 0 ? std::max(reads, leastTransfers) : c.readLines);
    EXPECT_EQ(writes, c.writeLines < 0 ? std::max(writes, leastTransfers) : c.writeLines);
    EXPECT_EQ(laps, c.lapLines);
    if (c.readLines < 0 && c.writeLines < 0) {
      EXPECT_EQ(reads, writes) << "one transfer, both lines";
    }
    close(file_);
    file_ = -1;
  }
}

// A pipe cannot be sent from (EINVAL), as a file system without splicing would refuse; a
// directory is refused the same way, and its read error then ends the recording as it would
// without the direct path.
TEST_F(FileSenderTest, ARefusedSourceGoesThroughTheRingFromTheSameByte) {
  kvtest::FdPair source;
  kvtest::openSourcePipe(source);
  recording_.resize(50000);
  for (std::size_t i = 0; i < recording_.size(); ++i) recording_[i] = kvtest::patternByte(i);
  ASSERT_EQ(write(source.second, recording_.data(), recording_.size()), 50000);
  close(source.second);
  source.second = -1;
  streamFrom(kv::SourceMode::file, kv::st_streaming, source.first);
  streamToTheEnd();
  EXPECT_FALSE(kv::sendingDirectly(sender_, reader_));
  EXPECT_TRUE(kvtest::bytesEqual(sent_, recording_));
  EXPECT_EQ(countLogged("sendfile refused: Invalid argument, the recording goes through the ring"), 1);
  EXPECT_EQ(countLogged("end of file"), 1);

  reader_ = startedReader();
  sender_ = kv::FileSender{};
  const int directory = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(directory, 0);
  streamFrom(kv::SourceMode::file, kv::st_streaming, directory);
  kv::sendFile(sender_, ring_, reader_, writer_);
  ASSERT_FALSE(kv::sendingDirectly(sender_, reader_));
  kv::readSource(reader_, ring_, state_);
  EXPECT_TRUE(reader_.atEnd);
  EXPECT_EQ(countLogged("read error on the recording: Is a directory, 0 bytes left to send"), 1);
  close(directory);
}

// The client's side failing (here a descriptor not open for writing) is no refusal: the
// stream ends, named, instead of falling back or trying again.
TEST_F(FileSenderTest, AnyOtherFailureEndsTheStream) {
  openRecording(10000);
  const int readOnly = open("/dev/null", O_RDONLY);
  ASSERT_GE(readOnly, 0);
  writer_.fd = readOnly;
  kv::sendFile(sender_, ring_, reader_, writer_);
  EXPECT_TRUE(kv::quitRequested());
  EXPECT_TRUE(kv::sendingDirectly(sender_, reader_));
  EXPECT_EQ(countLogged("sending the recording failed: Bad file descriptor"), 1);
  close(readOnly);
}

// A request longer than one pipe-full stalls on a small send buffer (its corked tail waits for a
// delayed acknowledgement), so only a send buffer that holds two full passes is asked for one.
TEST(FileSendRequest, MoreThanAPipeFullOnlyOfALargeSendBuffer) {
  struct Case {
    int sendBuffer;
    std::int32_t request;
  };
  constexpr Case cases[] = {
      {-1, kv::kFileSendChunk},                  // unknown
      {10040, kv::kFileSendChunk},               // so_sndbuf 5020, the default
      {65536, kv::kFileSendChunk},               // one loopback segment
      {2 * kv::kFileSendSize - 1, kv::kFileSendChunk},
      {2 * kv::kFileSendSize, kv::kFileSendSize},
      {425984, kv::kFileSendSize},               // so_sndbuf 212992
  };
  for (const Case& c : cases) EXPECT_EQ(kv::fileSendRequest(c.sendBuffer), c.request) << c.sendBuffer;
}

}  // namespace
