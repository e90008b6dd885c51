// The ring's measures, the lap end and the overflow rule, and the sizes the source reader asks.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "buffer_fixture.h"

namespace {

using kvtest::BufferTest;

constexpr std::int32_t kDefaultSize = 940000;

struct MeasureCase {
  const char* name;
  std::int32_t read, write, wrapEnd;
  std::int32_t contiguous, fill;
};

TEST_F(BufferTest, ContiguousAndFillWithAndWithoutWrap) {
  const MeasureCase cases[] = {
      {"empty", 5000, 5000, kDefaultSize, 0, 0},
      {"empty at start", 0, 0, kDefaultSize, 0, 0},
      {"forward", 1000, 5000, kDefaultSize, 4000, 4000},
      {"writeptr behind readptr", 930000, 2000, 935000, 5000, 7000},
      {"writeptr at start behind readptr", 930000, 0, 935000, 5000, 5000},
  };
  useRing(kDefaultSize);
  for (const MeasureCase& c : cases) {
    SCOPED_TRACE(c.name);
    place(c.read, c.write, c.wrapEnd);
    EXPECT_EQ(kv::ringContiguous(ring_, writer_.unsent), c.contiguous);
    EXPECT_EQ(kv::ringFill(ring_), c.fill);
    const std::span<const std::uint8_t> unsent = kv::ringReadSpan(ring_, writer_.unsent);
    EXPECT_EQ(unsent.data(), kv::ringMemory(ring_).data() + c.read);
    EXPECT_EQ(unsent.size(), static_cast<std::size_t>(c.contiguous));
  }
}

struct AdvanceReadCase {
  const char* name;
  std::int32_t read, write, wrapEnd, count;
  std::int32_t expectRead;
  bool wrapped;
};

TEST_F(BufferTest, AdvanceReadWrapsAtTheLapEnd) {
  const AdvanceReadCase cases[] = {
      {"within the lap", 1000, 5000, kDefaultSize, 4000, 5000, false},
      {"reaches the lap end", 934000, 10000, 935000, 1000, 0, true},
      {"stops short of the lap end", 934000, 10000, 935000, 999, 934999, false},
      {"never past the unsent bytes", 1000, 5000, kDefaultSize, 9000, 5000, false},
      {"nothing sent", 1000, 5000, kDefaultSize, 0, 1000, false},
  };
  useRing(kDefaultSize);
  for (const AdvanceReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    place(c.read, c.write, c.wrapEnd);
    EXPECT_EQ(kv::ringAdvanceRead(ring_, writer_.unsent, c.count), c.wrapped);
    EXPECT_EQ(readOffset(), c.expectRead);
    EXPECT_EQ(writeOffset(), c.write);
    EXPECT_EQ(wrapEndOffset(), c.wrapEnd);
  }
}

struct RoomCase {
  const char* name;
  std::int32_t read, write, wrapEnd;
  std::int32_t room;
  bool oneMoreFits;  // a byte more still lies inside the memory
};

// The room is the largest write the overflow rule lets through untouched: one byte more drops
// unsent data.
TEST_F(BufferTest, RoomWithoutOverflowIsTheLargestLosslessWrite) {
  const RoomCase cases[] = {
      {"writeptr behind readptr", 500000, 100000, 930000, 399999, true},
      {"behind readptr, the lap end would pass it", 935000, 900000, 938000, 20000, true},
      {"readptr waits at start", 0, 900000, kDefaultSize, 20000, true},
      {"empty at start", 0, 0, kDefaultSize, 920000, true},
      {"readptr ahead of start: up to the physical end", 100000, 900000, kDefaultSize, 40000, false},
  };
  useRing(kDefaultSize);
  for (const RoomCase& c : cases) {
    SCOPED_TRACE(c.name);
    place(c.read, c.write, c.wrapEnd);
    EXPECT_EQ(kv::ringRoomWithoutOverflow(ring_), c.room);
    const int overflowsBefore = countLogged("buffer overflow");
    kv::ringAdvanceWrite(ring_, c.room);
    EXPECT_EQ(countLogged("buffer overflow"), overflowsBefore);
    EXPECT_EQ(readOffset(), c.read);
    if (!c.oneMoreFits) continue;
    place(c.read, c.write, c.wrapEnd);
    kv::ringAdvanceWrite(ring_, c.room + 1);
    EXPECT_EQ(countLogged("buffer overflow"), overflowsBefore + 1);
  }
}

struct AdvanceCase {
  const char* name;
  std::int32_t read, write, wrapEnd, count;
  std::int32_t expectRead, expectWrite, expectWrapEnd, expectFill;
  bool overflow, wrapped;
};

TEST_F(BufferTest, AdvanceWriteLapEndAndOverflow) {
  const AdvanceCase cases[] = {
      {"ends 20000 bytes before the end", 100000, 900000, 940000, 20000,  //
       100000, 920000, 940000, 820000, false, false},
      {"ends one byte later", 100000, 900000, 940000, 20001,  //
       100000, 0, 920001, 820001, false, true},
      {"ends exactly at the physical end", 100000, 846000, 930000, 94000,  //
       100000, 0, 940000, 840000, false, true},
      {"empty ring, block from readptr", 100000, 100000, 940000, 94000,  //
       100000, 194000, 940000, 94000, false, false},
      {"zero bytes", 100000, 100000, 940000, 0,  //
       100000, 100000, 940000, 0, false, false},
      {"stops short of readptr", 500000, 100000, 930000, 94000,  //
       500000, 194000, 930000, 624000, false, false},
      {"passes readptr", 150212, 100000, 940000, 94000,  //
       100000, 194000, 940000, 94000, true, false},
      {"ends exactly at readptr: the full ring would read as empty", 194016, 100016, 940000, 94000,
       100016, 194016, 940000, 94000, true, false},
      {"ends the lap while readptr waits at start", 0, 900000, 940000, 39856,  //
       900000, 0, 939856, 39856, true, true},
      {"lap end moves before unsent data of the previous lap", 935112, 880000, 940000, 45000,
       880000, 0, 925000, 45000, true, true},
  };
  useRing(kDefaultSize);
  for (const AdvanceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int overflowsBefore = countLogged("buffer overflow");
    place(c.read, c.write, c.wrapEnd);
    EXPECT_EQ(kv::ringAdvanceWrite(ring_, c.count), c.wrapped);
    EXPECT_EQ(readOffset(), c.expectRead);
    EXPECT_EQ(writeOffset(), c.expectWrite);
    EXPECT_EQ(wrapEndOffset(), c.expectWrapEnd);
    EXPECT_EQ(kv::ringFill(ring_), c.expectFill);
    EXPECT_GE(kv::ringContiguous(ring_, writer_.unsent), 0);
    EXPECT_EQ(countLogged("buffer overflow") - overflowsBefore, c.overflow ? 1 : 0);
  }
}

// Packets inserted at the front of a lap take the same rule as source data: unsent bytes
// there are dropped in the open, never overwritten behind readptr's back.
TEST_F(BufferTest, InsertionAtStartOverUnsentDataMovesReadptr) {
  useRing(kDefaultSize);
  place(188, 0, 930000);
  std::span<std::uint8_t> space = kv::ringWriteSpace(ring_);
  ASSERT_EQ(space.size(), static_cast<std::size_t>(kDefaultSize));
  EXPECT_FALSE(kv::ringAdvanceWrite(ring_, 376));
  EXPECT_EQ(readOffset(), 0);
  EXPECT_EQ(kv::ringFill(ring_), 376);
  EXPECT_EQ(countLogged("buffer overflow"), 1);
}

// Everything a client is sent, from its readptr on, until it has nothing left.
std::vector<std::uint8_t> sendAll(const kv::TsRing& ring, kv::RingReader& reader) {
  std::vector<std::uint8_t> sent;
  for (int guard = 0; guard < 100 && kv::ringFill(ring, reader) > 0; ++guard) {
    const std::span<const std::uint8_t> next = kv::ringReadSpan(ring, reader);
    sent.insert(sent.end(), next.begin(), next.end());
    kv::ringAdvanceRead(ring, reader, static_cast<std::int32_t>(next.size()));
  }
  return sent;
}

struct InFlightCase {
  const char* name;
  std::int32_t read, write, wrapEnd, count;
  std::int32_t rest;  // bytes of the packet in flight that still go out
};

// The client has part of a packet when new data overruns the rest of it (or a zap empties the
// ring): it gets the rest as it was, then the new data, so that it only sees whole packets.
TEST_F(BufferTest, ThePacketInFlightIsFinishedBeforeTheSkip) {
  constexpr std::int32_t p = kv::kTsPacketBytes;
  const InFlightCase cases[] = {
      {"a read passes readptr in the middle of a packet", 1000 * p + 100, 990 * p, kDefaultSize, 500 * p, p - 100},
      {"a PAT at the start of a lap over the first packet", 40, 0, 4990 * p, p, p - 40},
      {"the lap end moves before readptr's packet", 4980 * p + 7, 4850 * p, kDefaultSize, 50 * p, p - 7},
      {"readptr on a packet boundary: nothing to finish", 1000 * p, 990 * p, kDefaultSize, 500 * p, 0},
      {"the ring fits the block: no overflow", 1000 * p + 100, 100 * p, kDefaultSize, 500 * p, -1},
  };
  useRing(kDefaultSize);
  for (const InFlightCase& c : cases) {
    SCOPED_TRACE(c.name);
    useRing(kDefaultSize);
    place(c.read, c.write, c.wrapEnd);
    const std::vector<std::uint8_t> restBefore(kv::ringMemory(ring_).begin() + c.read,
                                               kv::ringMemory(ring_).begin() + c.read + std::max(c.rest, 0));
    std::span<std::uint8_t> space = kv::ringWriteSpace(ring_);
    std::fill(space.begin(), space.begin() + c.count, std::uint8_t{0x47});
    kv::ringAdvanceWrite(ring_, c.count);
    if (c.rest < 0) {
      EXPECT_EQ(readOffset(), c.read);
      continue;
    }
    EXPECT_EQ(kv::ringFill(ring_), c.rest + c.count);
    const std::vector<std::uint8_t> sent = sendAll(ring_, writer_.unsent);
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(c.rest + c.count));
    EXPECT_TRUE(std::equal(restBefore.begin(), restBefore.end(), sent.begin())) << "the rest as it was";
    EXPECT_TRUE(std::all_of(sent.begin() + c.rest, sent.end(), [](std::uint8_t b) { return b == 0x47; }));
    EXPECT_EQ((c.read % p + c.rest) % p, 0) << "the client's packet is whole";
  }

  // A zap empties the ring: the rest still goes out first, before the new service's packets.
  useRing(kDefaultSize);
  place(5 * p + 50, 20 * p, kDefaultSize);
  kv::ringClear(ring_);
  EXPECT_EQ(kv::ringFill(ring_), p - 50);
  std::span<std::uint8_t> space = kv::ringWriteSpace(ring_);
  std::fill(space.begin(), space.begin() + 4 * p, std::uint8_t{0x47});
  kv::ringAdvanceWrite(ring_, 4 * p);
  const std::vector<std::uint8_t> sent = sendAll(ring_, writer_.unsent);
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(5 * p - 50));
  EXPECT_EQ(sent[0], kvtest::patternByte(5 * p + 50));
  EXPECT_EQ(sent[p - 50], 0x47);
  kv::ringReset(ring_);
  EXPECT_EQ(kv::ringFill(ring_), 0) << "set-up drops everything";
}

// Several clients on one ring: each has its own unsent data, and the overflow rule drops only
// the data of the reader that new data reaches, in whole packets, never another's.
TEST_F(BufferTest, EachReaderLosesOnlyItsOwnDataInWholePackets) {
  constexpr std::int32_t p = kv::kTsPacketBytes;
  useRing(kDefaultSize);
  kv::RingReader slow;
  kv::RingReader joined;
  ASSERT_TRUE(kv::ringAttachReader(ring_, slow));
  place(1000 * p + 60, 990 * p, kDefaultSize);
  // The writer's reader keeps up: it has sent everything.
  sendAll(ring_, writer_.unsent);
  ASSERT_EQ(readOffset(), 990 * p);
  ASSERT_TRUE(kv::ringAttachReader(ring_, joined));
  EXPECT_EQ(kv::ringFill(ring_, joined), 0) << "a reader joins empty, at writeptr";
  EXPECT_EQ(kv::ringFill(ring_), kv::ringFill(ring_, slow)) << "the ring is as full as its fullest reader";

  const std::vector<std::uint8_t> restBefore(kv::ringMemory(ring_).begin() + 1000 * p + 60,
                                             kv::ringMemory(ring_).begin() + 1001 * p);
  std::span<std::uint8_t> space = kv::ringWriteSpace(ring_);
  std::fill(space.begin(), space.begin() + 500 * p, std::uint8_t{0x47});
  kv::ringAdvanceWrite(ring_, 500 * p);
  EXPECT_EQ(countLogged("buffer overflow"), 1);

  const std::vector<std::uint8_t> toSlow = sendAll(ring_, slow);
  ASSERT_EQ(toSlow.size(), static_cast<std::size_t>(p - 60 + 500 * p));
  EXPECT_TRUE(std::equal(restBefore.begin(), restBefore.end(), toSlow.begin())) << "its packet in flight, whole";
  EXPECT_TRUE(std::all_of(toSlow.begin() + (p - 60), toSlow.end(), [](std::uint8_t b) { return b == 0x47; }));
  for (kv::RingReader* reader : {&writer_.unsent, &joined}) {
    const std::vector<std::uint8_t> sent = sendAll(ring_, *reader);
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(500 * p)) << "the others lose nothing";
    EXPECT_TRUE(std::all_of(sent.begin(), sent.end(), [](std::uint8_t b) { return b == 0x47; }));
  }

  // The ring's room and free space are bounded by the reader nearest ahead of writeptr.
  kv::ringDetachReader(ring_, joined);
  place(600000, 100000, kDefaultSize);
  ASSERT_TRUE(kv::ringAdvanceRead(ring_, slow, 300000) == false);
  EXPECT_EQ(kv::ringRoomWithoutOverflow(ring_), 600000 - 1 - 100000);
  EXPECT_EQ(kv::ringFreeSpace(ring_).size(), static_cast<std::size_t>(600000 - 100000));
  EXPECT_EQ(kv::ringFill(ring_), kv::ringFill(ring_, writer_.unsent));
  kv::ringDetachReader(ring_, writer_.unsent);
  EXPECT_EQ(kv::ringRoomWithoutOverflow(ring_), 900000 - 1 - 100000) << "a reader gone bounds nothing";
}

// A zap empties the ring for every reader; each keeps the rest of its own packet in flight.
TEST_F(BufferTest, ClearKeepsEachReadersPacketInFlight) {
  constexpr std::int32_t p = kv::kTsPacketBytes;
  useRing(kDefaultSize);
  kv::RingReader other;
  ASSERT_TRUE(kv::ringAttachReader(ring_, other));
  place(5 * p, 20 * p, kDefaultSize);
  kv::ringAdvanceRead(ring_, other, 30);
  kv::ringClear(ring_);
  EXPECT_EQ(kv::ringFill(ring_, writer_.unsent), 0) << "on a packet boundary: nothing kept";
  EXPECT_EQ(kv::ringFill(ring_, other), p - 30);
  EXPECT_EQ(sendAll(ring_, other)[0], kvtest::patternByte(5 * p + 30));
}

TEST_F(BufferTest, AtMostSixteenReaders) {
  useRing(kDefaultSize);
  std::array<kv::RingReader, kv::kMaxRingReaders> more{};
  for (std::size_t i = 0; i + 1 < more.size(); ++i) EXPECT_TRUE(kv::ringAttachReader(ring_, more[i]));
  EXPECT_FALSE(kv::ringAttachReader(ring_, more.back()));
  kv::ringDetachReader(ring_, more[3]);
  EXPECT_TRUE(kv::ringAttachReader(ring_, more.back()));
}

TEST_F(BufferTest, ResetAndClear) {
  useRing(kDefaultSize);
  place(5000, 9000, 925000);
  kv::ringClear(ring_);
  EXPECT_EQ(readOffset(), 0);
  EXPECT_EQ(writeOffset(), 0);
  EXPECT_EQ(wrapEndOffset(), 925000);
  kv::ringReset(ring_);
  EXPECT_EQ(wrapEndOffset(), kDefaultSize);
  EXPECT_EQ(kv::ringMemory(ring_).size(), static_cast<std::size_t>(kDefaultSize));
  EXPECT_FALSE(kv::ringPlace(ring_, 0, kDefaultSize - kv::kLapEndZone + 1, kDefaultSize));
  EXPECT_FALSE(kv::ringPlace(ring_, 930000, 0, 925000));
  EXPECT_EQ(wrapEndOffset(), kDefaultSize);
  kv::ringRelease(ring_);
  kv::ringRelease(ring_);
  EXPECT_TRUE(kv::ringMemory(ring_).empty());
  EXPECT_FALSE(kv::ringPlace(ring_, 0, 0, 0));
  EXPECT_FALSE(kv::ringAllocate(ring_, kv::kMinBufferSize - 1));
}

// A regular file as the source delivers whatever is asked, so bytesRead shows the request.
class ReadSizeTest : public BufferTest {
 protected:
  void SetUp() override {
    BufferTest::SetUp();
    std::array<char, 32> name{};
    std::snprintf(name.data(), name.size(), "/tmp/bufsrcXXXXXX");
    sourceFd_ = mkstemp(name.data());
    ASSERT_GE(sourceFd_, 0);
    unlink(name.data());
    std::vector<std::uint8_t> data(200000, 0x47);
    ASSERT_EQ(write(sourceFd_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  void TearDown() override { close(sourceFd_); }
  int sourceFd_ = -1;
};

struct ReadSizeCase {
  const char* name;
  std::int32_t size, readAt, writeAt;
  std::int32_t expectRead, expectFill;
  bool overflow;
};

// A live read takes what the ring gives up to the physical end, and never ends the lap onto
// unsent data at start that a client keeping up has still to send.
TEST_F(ReadSizeTest, ReadSizeNearThePhysicalEnd) {
  const ReadSizeCase cases[] = {
      {"full read", kDefaultSize, 100000, 100000, 94000, 94000, false},
      {"full read ending at the physical end", kDefaultSize, 846000, 846000, 94000, 94000, false},
      {"a byte short: whole groups of four packets", kDefaultSize, 846001, 846001, 93248, 93248, false},
      {"last lap read", kDefaultSize, 900000, 900000, 39856, 39856, false},
      {"small ring, from start: one read never fills the lap", 100000, 0, 0, 79712, 79712, false},
      {"small ring, after the lap's first packets", 100000, 752, 752, 94000, 94000, false},
      {"small ring, the lap's first packets unsent: the read stops short of the lap's end", 100000, 0, 752,
       78960, 752 + 78960, false},
      {"big ring, a client at start near the lap's end: the read stops short of it", kDefaultSize, 0, 900000, 19552, 900000 + 19552,
       false},
      {"a client a whole lap behind loses its data", 100000, 0, 79500, 20304, 20304, true},
  };
  for (const ReadSizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    useRing(c.size);
    place(c.readAt, c.writeAt, c.size);
    ASSERT_EQ(lseek(sourceFd_, 0, SEEK_SET), 0);
    streamFrom(kv::SourceMode::live, kv::st_streaming, sourceFd_);
    const int overflowsBefore = countLogged("buffer overflow");
    kv::readSource(reader_, ring_, state_);
    EXPECT_EQ(reader_.bytesRead, c.expectRead);
    EXPECT_EQ(kv::ringFill(ring_), c.expectFill);
    EXPECT_EQ(countLogged("buffer overflow") - overflowsBefore, c.overflow ? 1 : 0);
  }
}

TEST_F(BufferTest, FailedReadMovesNothing) {
  useRing(kDefaultSize);
  place(1000, 5000, kDefaultSize);
  kvtest::FdPair source;
  kvtest::openSourcePipe(source);
  for (kv::SourceMode mode : {kv::SourceMode::live, kv::SourceMode::file}) {
    streamFrom(mode, kv::st_streaming, source.first);
    kv::readSource(reader_, ring_, state_);
    EXPECT_EQ(reader_.bytesRead, 0);
    EXPECT_EQ(readOffset(), 1000);
    EXPECT_EQ(writeOffset(), 5000);
    EXPECT_FALSE(reader_.atEnd);
  }
}

// Outside st_streaming every read is logged; the r( ) slot shows writeptr, w( ) readptr.
TEST_F(BufferTest, ReadOutsideStreamingIsLogged) {
  useRing(kDefaultSize);
  place(0, 752, kDefaultSize);
  kvtest::FdPair source;
  kvtest::openSourcePipe(source);
  std::array<std::uint8_t, 188> packet{};
  ASSERT_EQ(write(source.second, packet.data(), packet.size()), 188);
  streamFrom(kv::SourceMode::live, kv::st_waitforpmt, source.first);
  kv::readSource(reader_, ring_, state_);
  EXPECT_EQ(countLogged("read 188 bytes from dvr r(2f0) w(0) state 4"), 1);
  EXPECT_EQ(writeOffset(), 940);
  EXPECT_EQ(countLogged("[speedsample]"), 0);
}

struct SpeedLogCase {
  std::int32_t level;
  bool wraps;
  int speedLines, wrapLines;
};

TEST_F(BufferTest, ReadSpeedLogLevels) {
  const SpeedLogCase cases[] = {
      {0, true, 0, 0},  {1, false, 0, 0}, {1, true, 1, 0},
      {2, false, 1, 0}, {2, true, 1, 1},  {3, true, 0, 0},
  };
  useRing(kDefaultSize);
  kvtest::FdPair source;
  kvtest::openSourcePipe(source);
  std::vector<std::uint8_t> block(30000, 0x47);
  for (const SpeedLogCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "logreadspeed " << c.level << " wraps " << c.wraps);
    kvtest::useSettings([&](kv::Config& settings) { settings.logreadspeed = c.level; });
    place(100000, c.wraps ? 900000 : 100000, kDefaultSize);
    ASSERT_EQ(write(source.second, block.data(), block.size()), 30000);
    const int speedBefore = countLogged("[speedsample] read 30000 bytes");
    const int wrapBefore = countLogged("buffer wrapped around");
    streamFrom(kv::SourceMode::live, kv::st_streaming, source.first);
    kv::readSource(reader_, ring_, state_);
    EXPECT_EQ(countLogged("[speedsample] read 30000 bytes") - speedBefore, c.speedLines);
    EXPECT_EQ(countLogged("buffer wrapped around") - wrapBefore, c.wrapLines);
  }
}

}  // namespace

// A client that has stopped reading overflows at every read while it stays connected: the log
// gets a few lines and then one with the count, not a line per read.
TEST_F(BufferTest, AStalledClientCostsABoundedLog) {
  useRing(kDefaultSize);
  place(0, 0, kDefaultSize);
  // Half a ring per read: every read after the first meets the unsent data.
  for (int read = 0; read < 500; ++read) kv::ringAdvanceWrite(ring_, kDefaultSize / 2);
  kv::logRepeatSummaries();
  EXPECT_EQ(countLogged("buffer overflow"), 20);
  EXPECT_EQ(countLogged("479 more \"buffer overflow\" lines not logged"), 1);
  EXPECT_EQ(kv::ringFill(ring_), kDefaultSize / 2) << "the newest block stays to be sent";
}

// The overflow line is the ring's: a ring that ends sums up what it left out and leaves the
// log's list of kinds, where the next ring's line takes its turn.
TEST_F(BufferTest, ARingThatEndsSumsUpItsOverflowLines) {
  const auto stallFor31Reads = [](kv::TsRing& ring) {
    for (int read = 0; read < 31; ++read) kv::ringAdvanceWrite(ring, kDefaultSize / 2);
  };
  {
    kv::TsRing stalled;
    kv::RingReader paused;
    ASSERT_TRUE(kv::ringAllocate(stalled, kDefaultSize));
    ASSERT_TRUE(kv::ringAttachReader(stalled, paused));
    stallFor31Reads(stalled);
  }
  const char* const summary = "10 more \"buffer overflow\" lines not logged";
  EXPECT_EQ(countLogged(summary), 1);
  useRing(kDefaultSize);
  stallFor31Reads(ring_);
  kv::logRepeatSummaries();
  EXPECT_EQ(countLogged("buffer overflow"), 40);
  EXPECT_EQ(countLogged(summary), 2);
}
