// Shared set-up of the buffering tests: a ring of a chosen size with its pointers placed by
// offset, fresh ring, reader and writer state, pipes and socket pairs, and the log lines written.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "buffer/client_writer.h"
#include "buffer/file_sender.h"
#include "buffer/pacing.h"
#include "buffer/ring.h"
#include "buffer/source_reader.h"
#include "buffer/time_value.h"
#include "common/log_capture.h"
#include "common/settings.h"
#include "config/config.h"
#include "state/state.h"

namespace kvtest {

// Two connected descriptors (pipe or socket pair), closed with the object.
struct FdPair {
  int first = -1;
  int second = -1;
  FdPair() = default;
  FdPair(const FdPair&) = delete;
  FdPair& operator=(const FdPair&) = delete;
  ~FdPair() { closeAll(); }
  void closeAll() {
    if (first >= 0) close(first);
    if (second >= 0) close(second);
    first = second = -1;
  }
};

inline void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A pipe as the source: its read end does not block, so an empty source reads as EAGAIN.
inline void openSourcePipe(FdPair& pair) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  pair.first = ends[0];
  pair.second = ends[1];
  setNonBlocking(pair.first);
}

// Byte i of a test stream: distinct enough that a lost, repeated or shifted block shows.
inline std::uint8_t patternByte(std::size_t i) {
  return static_cast<std::uint8_t>((i * 7 + i / 251) & 0xFF);
}

inline std::vector<std::uint8_t> drainAll(int fd) {
  std::vector<std::uint8_t> bytes;
  std::array<std::uint8_t, 65536> chunk{};
  for (;;) {
    ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
  }
  return bytes;
}

class BufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kvtest::useBuiltInSettings();
    kv::resetProcessState();
    reader_ = startedReader();
  }

  // A reader as start-up makes it: the first paced read is due at once.
  static kv::SourceReader startedReader() {
    kv::SourceReader reader;
    reader.lastRead = kv::monotonicNow();
    reader.nextRead = reader.lastRead;
    return reader;
  }

  // The ring with the writer's reader attached, as start-up makes it.
  void useRing(std::int32_t size) {
    ASSERT_TRUE(kv::ringAllocate(ring_, size));
    ASSERT_TRUE(kv::ringAttachReader(ring_, writer_.unsent));
    std::span<std::uint8_t> memory = kv::ringMemory(ring_);
    for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = patternByte(i);
  }

  // Pointers by offset from start.
  void place(std::int32_t read, std::int32_t write, std::int32_t wrapEnd) {
    ASSERT_TRUE(kv::ringPlace(ring_, read, write, wrapEnd)) << read << " " << write << " " << wrapEnd;
  }
  std::int32_t readOffset() const { return offset(writer_.unsent.readptr); }
  std::int32_t writeOffset() const { return offset(ring_.writeptr); }
  std::int32_t wrapEndOffset() const { return offset(ring_.wrapEnd); }

  void streamFrom(kv::SourceMode mode, kv::StreamState state, int fd) {
    reader_.mode = mode;
    state_ = state;
    kv::setSourceFd(fd);
  }

  std::vector<std::string> logLines() { return log_.lines(); }
  int countLogged(std::string_view prefix) { return log_.countPrefix(prefix); }

  // The stream's ring, reader, writer and file sender, fresh for every test.
  kv::TsRing ring_;
  kv::SourceReader reader_;
  kv::ClientWriter writer_;
  kv::FileSender sender_;
  // The live session's stream state, which the reader, the pacing and the writer are handed.
  kv::StreamState state_ = kv::st_init;

 private:
  std::int32_t offset(const std::uint8_t* position) const {
    return static_cast<std::int32_t>(position - ring_.start);
  }
  LogCapture log_;
};

// A recording of pattern bytes streamed in file mode to a client end the test reads from.
class RecordingTest : public BufferTest {
 protected:
  enum class ClientKind : std::uint8_t { pipe, socket };

  void connectClient(ClientKind kind) {
    int ends[2];
    ASSERT_EQ(kind == ClientKind::pipe ? pipe(ends) : socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    client_.first = ends[0];
    client_.second = ends[1];
    setNonBlocking(client_.first);
    setNonBlocking(client_.second);
    writer_.fd = client_.second;
  }

  void TearDown() override {
    if (file_ >= 0) close(file_);
  }

  // A recording of `bytes` pattern bytes as the source, in file mode and streaming.
  void openRecording(std::size_t bytes) {
    std::array<char, 32> name{};
    std::snprintf(name.data(), name.size(), "/tmp/bufrecXXXXXX");
    file_ = mkstemp(name.data());
    ASSERT_GE(file_, 0);
    unlink(name.data());
    recording_.resize(bytes);
    for (std::size_t i = 0; i < bytes; ++i) recording_[i] = patternByte(i * 13 + 5);
    ASSERT_EQ(write(file_, recording_.data(), bytes), static_cast<ssize_t>(bytes));
    ASSERT_EQ(lseek(file_, 0, SEEK_SET), 0);
    streamFrom(kv::SourceMode::file, kv::st_streaming, file_);
  }

  // Takes what waits at the client's end, at most `limit` bytes.
  void receive(std::size_t limit) {
    std::array<std::uint8_t, 65536> chunk{};
    while (limit > 0) {
      ssize_t n = read(client_.first, chunk.data(), std::min(limit, chunk.size()));
      if (n <= 0) return;
      sent_.insert(sent_.end(), chunk.begin(), chunk.begin() + n);
      limit -= static_cast<std::size_t>(n);
    }
  }

  FdPair client_;
  int file_ = -1;
  std::vector<std::uint8_t> recording_;
  std::vector<std::uint8_t> sent_;
};

}  // namespace kvtest
