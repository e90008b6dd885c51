// Time arithmetic in Ms1024 units, the read pacing and the input-rate estimate.
#include "buffer/pacing.h"

#include <time.h>

#include <climits>
#include <cstdio>

#include "buffer_fixture.h"

namespace {

using kv::TimeValue;
using kvtest::BufferTest;

::testing::AssertionResult sameTime(TimeValue actual, TimeValue expected) {
  if (actual.seconds == expected.seconds && actual.microseconds == expected.microseconds) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << actual.seconds << " s " << actual.microseconds << " µs, expected " << expected.seconds
         << " s " << expected.microseconds << " µs";
}

// Each case runs timevalNormalise in place and expects the microseconds to end up in 0..999999,
// borrowing or carrying whole seconds: -1 µs becomes -1 s plus 999999 µs, and INT_MIN µs becomes
// -2148 s plus 516352 µs. When the carry passes INT_MAX seconds, the expected result is the
// wrapped INT_MIN.
TEST(TimeValueTest, Normalise) {
  struct Case {
    TimeValue in, out;
  };
  const Case cases[] = {
      {{0, -1}, {-1, 999999}},         {{0, 2500000}, {2, 500000}},
      {{5, -2500000}, {2, 500000}},    {{7, 999999}, {7, 999999}},
      {{0, INT_MIN}, {-2148, 516352}}, {{INT_MAX, 1000000}, {INT_MIN, 0}},
  };
  for (const Case& c : cases) {
    TimeValue t = c.in;
    kv::timevalNormalise(t);
    EXPECT_TRUE(sameTime(t, c.out)) << "from " << c.in.seconds << " s " << c.in.microseconds;
  }
}

// The cases show a time counting 1024 units per second plus microseconds >> 10 (0..976). So 10 s
// against 9 s 999999 µs gives 10240 − (9216 + 976) = 48, and 1023 µs adds no unit.
TEST(TimeValueTest, Ms1024Diff) {
  struct Case {
    TimeValue a, b;
    std::int32_t diff;
  };
  const Case cases[] = {
      // One microsecond apart across a second boundary: the unit jumps to the next base.
      {{10, 0}, {9, 999999}, 48},
      {{9, 999999}, {10, 0}, -48},
      {{10, 1023}, {10, 0}, 0},
      {{10, 1024}, {10, 0}, 1},
      {{-1, 0}, {0, 0}, -1024},
      // Ms1024 wraps past 2^31 without losing the difference.
      {{2097152, 0}, {2097151, 0}, 1024},
      {{INT_MIN, 0}, {INT_MAX, 999999}, 48},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kv::ms1024Diff(c.a, c.b), c.diff) << c.a.seconds << "." << c.a.microseconds << " - "
                                                << c.b.seconds << "." << c.b.microseconds;
  }
}

// Each unit added is 1024 µs, and the sum is then normalised. For example, 97 units are 99328 µs,
// so 999999 + 99328 carries to 101 s 99327 µs.
TEST(TimeValueTest, AddMs1024) {
  EXPECT_TRUE(sameTime(kv::timevalAddMs1024({100, 0}, 19), {100, 19456}));
  EXPECT_TRUE(sameTime(kv::timevalAddMs1024({100, 999999}, 97), {101, 99327}));
  EXPECT_TRUE(sameTime(kv::timevalAddMs1024({100, 5}, 0), {100, 5}));
  EXPECT_TRUE(sameTime(kv::timevalAddMs1024({100, 0}, 1023), {101, 47552}));
}

// Setting the wall clock must not stall the stream.
TEST(TimeValueTest, NowComesFromTheMonotonicClock) {
  // Truncates nanoseconds to microseconds so CLOCK_MONOTONIC readings compare in the same units as
  // monotonicNow.
  auto asTimeValue = [](const timespec& t) {
    return TimeValue{static_cast<std::int32_t>(t.tv_sec), static_cast<std::int32_t>(t.tv_nsec / 1000)};
  };
  timespec before{};
  timespec after{};
  clock_gettime(CLOCK_MONOTONIC, &before);
  const TimeValue now = kv::monotonicNow();
  clock_gettime(CLOCK_MONOTONIC, &after);
  // monotonicNow must fall between two CLOCK_MONOTONIC readings taken around it, which a
  // wall-clock source would not do.
  EXPECT_GE(kv::ms1024Diff(now, asTimeValue(before)), 0);
  EXPECT_LE(kv::ms1024Diff(now, asTimeValue(after)), 0);
}

TEST_F(BufferTest, TimeUntilTheReadIsDue) {
  struct Case {
    const char* name;
    std::int32_t dueSeconds;  // from now
    // The bounds leave about ±0.1 s of slack, because the due time is built from monotonicNow
    // before the call measures again.
    long long lowest, highest;
  };
  const Case cases[] = {
      {"two seconds ahead", 2, 1900000, 2200000},
      {"a second overdue", -1, -1100000, -900000},
      // Over 2048 s overdue (a source silent that long): the wait in µs must not wrap positive.
      {"long overdue", -3000, INT32_MIN, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the seconds are shifted, so the due time keeps the current microseconds.
    TimeValue due = kv::monotonicNow();
    due.seconds += c.dueSeconds;
    reader_.nextRead = due;
    const std::int32_t usecUntilDue = kv::usecUntilReadDue(reader_);
    EXPECT_GE(usecUntilDue, c.lowest);
    EXPECT_LE(usecUntilDue, c.highest);
    EXPECT_TRUE(sameTime(reader_.nextRead, due)) << "asking moves nothing";
  }
}

TEST_F(BufferTest, ReadDueOnceTheTimeIsUpAndAlwaysOutsideStreaming) {
  struct Case {
    kv::StreamState state;
    std::int32_t usecUntilDue;
    bool due;
  };
  // In st_streaming a read is due only once the wait is zero or negative. In the other states it
  // is due at once, even with two seconds left.
  const Case cases[] = {
      {kv::st_streaming, 1, false},    {kv::st_streaming, 0, true},
      {kv::st_streaming, -5000, true}, {kv::st_waitforpmt, 2000000, true},
      {kv::st_startstreaming, 2000000, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kv::readDue(c.usecUntilDue, c.state), c.due) << kv::stateName(c.state) << " " << c.usecUntilDue;
  }
}

struct ScheduleCase {
  const char* name;
  std::int32_t rate;
  TimeValue lastRead;
  std::int32_t usecUntilDue;
  TimeValue expectNext;
};

// Each case sets rate and lastRead, then expects nextRead to be lastRead plus the spacing, counted
// in whole 1024 µs units and capped at 97 units (99328 µs). With no rate, the time left is used
// instead, so 50000 µs gives 48 units; with a rate it is ignored.
TEST_F(BufferTest, NextReadIsDueASpacingAfterTheLastRead) {
  const ScheduleCase cases[] = {
      {"no estimate yet, overdue", 0, {100, 0}, -5000, {100, 0}},
      {"no estimate yet: the time that was left, 48 units", 0, {100, 0}, 50000, {100, 49152}},
      {"no estimate yet, more time left than the longest spacing", 0, {100, 0}, 250000, {100, 99328}},
      {"rate 2500: 20000 µs, 19 units", 2500, {100, 0}, -5000, {100, 19456}},
      {"rate 400: clamped to 100000 µs, 97 units", 400, {100, 0}, -5000, {100, 99328}},
      {"into the next second", 400, {100, 999999}, -5000, {101, 99327}},
      {"rate 1: clamped", 1, {100, 0}, -5000, {100, 99328}},
      {"rate known: the time left does not count", 2500, {100, 0}, 90000, {100, 19456}},
  };
  for (const ScheduleCase& c : cases) {
    SCOPED_TRACE(c.name);
    reader_.rate = c.rate;
    reader_.lastRead = c.lastRead;
    kv::scheduleNextRead(reader_, c.usecUntilDue);
    EXPECT_TRUE(sameTime(reader_.nextRead, c.expectNext));
  }
}

TEST_F(BufferTest, PacingLogLevels) {
  struct Case {
    std::int32_t level;
    int waitLines, lastreadLines, nextLines;
  };
  const Case cases[] = {{1, 0, 0, 0}, {2, 0, 1, 0}, {3, 1, 1, 1}};
  // scheduleNextRead's lines appear only in st_streaming with a known rate, here 2500, which is 19
  // units past lastRead.
  state_ = kv::st_streaming;
  reader_.rate = 2500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    kvtest::useSettings([&](kv::Config& settings) { settings.logreadspeed = c.level; });
    reader_.lastRead = {100, 0};
    // nextRead is set to a stale value so the lastreadTimestamp line shows the old value before it
    // is replaced.
    reader_.nextRead = {50, 7};
    // Log lines pile up over the cases, so each case counts the lines its own call added.
    const int waitBefore = countLogged("wait usec until read ");
    const int lastBefore =
        countLogged("lastreadTimestamp 100 0 nextreadTimestamp 50 7 usecUntilRead = 20000");
    const int nextBefore = countLogged("nextreadTimestamp 100 19456");
    kv::scheduleNextRead(reader_, kv::usecUntilReadDue(reader_));
    EXPECT_EQ(countLogged("wait usec until read ") - waitBefore, c.waitLines);
    EXPECT_EQ(countLogged("lastreadTimestamp 100 0 nextreadTimestamp 50 7 usecUntilRead = 20000") -
                  lastBefore,
              c.lastreadLines);
    EXPECT_EQ(countLogged("nextreadTimestamp 100 19456") - nextBefore, c.nextLines);
  }
}

// Traced over the cases: a rise gives 2·sample − rate (from 0 with 100 gives 200), and a fall
// gives (2·rate + sample)/3 truncated (from 200 with 100 gives 166).
TEST(ReadRateTest, UpdateRule) {
  struct Case {
    std::int32_t rate, sample, next;
  };
  const Case cases[] = {
      {0, 100, 200},                  // the first sample doubles
      {200, 100, 166},                // an equal second sample: 5s/3, truncated
      {100, 150, 200},                // a rise overshoots by the size of the step
      {100, 100, 100}, {100, 0, 66},  // a fall goes a third of the way
      {0, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kv::updatedReadRate(c.rate, c.sample), c.next) << c.rate << " with " << c.sample;
  }
}

class RateMeasureTest : public BufferTest {
 protected:
  // Streams live from the read end of a pipe, so an empty pipe gives EAGAIN and supply() controls
  // exactly how much one read returns.
  void SetUp() override {
    BufferTest::SetUp();
    useRing(940000);
    kvtest::openSourcePipe(source_);
    streamFrom(kv::SourceMode::live, kv::st_streaming, source_.first);
  }
  void supply(std::size_t bytes) {
    std::vector<std::uint8_t> block(bytes, 0x47);
    ASSERT_EQ(write(source_.second, block.data(), block.size()), static_cast<ssize_t>(bytes));
  }
  kvtest::FdPair source_;
};

// The elapsed time of the sample comes from the speed line, the only place it shows.
TEST_F(RateMeasureTest, ReadInStreamingFeedsTheRate) {
  kvtest::useSettings([](kv::Config& settings) { settings.logreadspeed = 2; });
  TimeValue previous = kv::monotonicNow();
  // Backdating lastRead by a second makes the sample's elapsed time at least 1024 units.
  previous.seconds -= 1;
  reader_.lastRead = previous;
  supply(50000);
  kv::readSource(reader_, ring_, state_);
  ASSERT_EQ(reader_.bytesRead, 50000);
  long bytes = 0;
  long elapsed = 0;
  int speed = 0;
  int todo = 0;
  int parsed = 0;
  for (const std::string& line : logLines()) {
    if (std::sscanf(line.c_str(), "[speedsample] read %ld bytes in %ld msec = %d kB/s todo=%dKB",
                    &bytes, &elapsed, &speed, &todo) == 4) {
      ++parsed;
    }
  }
  ASSERT_EQ(parsed, 1);
  EXPECT_EQ(bytes, 50000);
  ASSERT_GE(elapsed, 1024);
  // The sample is bytes per 1024 µs unit. Because the rate starts at 0, the update rule doubles
  // it, and the speed figure is a tenth of the sample.
  const std::int32_t sample = static_cast<std::int32_t>(50000 / elapsed);
  EXPECT_EQ(reader_.rate, 2 * sample);
  EXPECT_EQ(reader_.speed, sample / 10);
  EXPECT_EQ(speed, sample / 10);
  EXPECT_EQ(todo, 50000 >> 10);
  EXPECT_GE(kv::ms1024Diff(reader_.lastRead, previous), 1024);
}

TEST_F(RateMeasureTest, NoElapsedTimeLeavesTheRate) {
  reader_.rate = 777;
  // A lastRead in the future makes the elapsed time non-positive, so no rate sample is taken.
  TimeValue future = kv::monotonicNow();
  future.seconds += 10;
  reader_.lastRead = future;
  supply(50000);
  kv::readSource(reader_, ring_, state_);
  EXPECT_EQ(reader_.rate, 777);
  // The elapsed time counts as 1 unit for the speed figure.
  EXPECT_EQ(reader_.speed, 50000 / 10);
  // lastRead is still replaced by the current time, which lies before the future value.
  EXPECT_LT(kv::ms1024Diff(reader_.lastRead, future), 0);
}

TEST_F(RateMeasureTest, FailedReadInStreamingIsASampleOfNothing) {
  reader_.rate = 300;
  TimeValue previous = kv::monotonicNow();
  previous.seconds -= 1;
  reader_.lastRead = previous;
  // Nothing is supplied, so the read gets EAGAIN and is taken as a sample of 0: (2·300 + 0)/3 =
  // 200.
  kv::readSource(reader_, ring_, state_);
  EXPECT_EQ(reader_.bytesRead, 0);
  EXPECT_EQ(reader_.rate, 200);
}

// A source that select finds readable but that gives nothing must not be read pass after pass.
TEST_F(RateMeasureTest, AReadWithoutDataPutsTheNextOneTheLongestSpacingAway) {
  reader_.rate = 2500;
  kv::readSource(reader_, ring_, state_);  // the pipe is empty: EAGAIN
  EXPECT_EQ(reader_.readsWithoutData, 1);
  reader_.lastRead = {100, 0};
  // After a read without data the spacing is the longest one, 97 units, even though a rate is
  // known.
  kv::scheduleNextRead(reader_, -5000);
  EXPECT_TRUE(sameTime(reader_.nextRead, {100, 99328}));

  supply(188);
  kv::readSource(reader_, ring_, state_);
  EXPECT_EQ(reader_.readsWithoutData, 0);
  // The rate is put back because the read of 188 bytes has fed its own sample into it.
  reader_.rate = 2500;
  reader_.lastRead = {100, 0};
  kv::scheduleNextRead(reader_, -5000);
  EXPECT_TRUE(sameTime(reader_.nextRead, {100, 19456})) << "data: the spacing follows the rate again";
}

TEST_F(RateMeasureTest, AFailingDvrEndsTheStreamAfterFiveFailuresInARow) {
  const std::string badDescriptor = "dvr read failed: Bad file descriptor";
  // Nothing there (EAGAIN) is a passing condition, however often.
  for (int i = 0; i < 10; ++i) kv::readSource(reader_, ring_, state_);
  EXPECT_FALSE(kv::quitRequested());
  EXPECT_EQ(countLogged("dvr read failed"), 0);

  // Four failures, then data: the count starts again.
  kv::setSourceFd(source_.second);  // the pipe's write end: every read fails with EBADF
  for (int i = 0; i < 4; ++i) kv::readSource(reader_, ring_, state_);
  EXPECT_EQ(countLogged(badDescriptor), 4);
  kv::setSourceFd(source_.first);
  supply(188);
  // A read that gets data resets the failure count, so the next four failures do not reach the
  // limit.
  kv::readSource(reader_, ring_, state_);
  kv::setSourceFd(source_.second);
  for (int i = 0; i < 4; ++i) kv::readSource(reader_, ring_, state_);
  EXPECT_FALSE(kv::quitRequested());
  // The fifth failure in a row requests the quit; by then nine EBADF lines have been logged in
  // all.
  kv::readSource(reader_, ring_, state_);
  EXPECT_TRUE(kv::quitRequested());
  EXPECT_EQ(countLogged(badDescriptor), 9);
  EXPECT_EQ(countLogged("dvr read failed 5 times in a row => exit"), 1);
}

TEST_F(RateMeasureTest, ADvrAtItsEndCountsAsFailingAndOutsideStreamingTheLineNamesTheError) {
  // Outside st_streaming every read is logged with its result and errno text; this state shows as
  // 4.
  state_ = kv::st_waitforpmt;
  kv::readSource(reader_, ring_, state_);
  EXPECT_EQ(countLogged("read -1 bytes from dvr r(0) w(0) state 4: Resource temporarily unavailable"), 1);
  // Closing the write end makes every later read return 0 bytes. Each such read is logged as a
  // failure, and five of them end the stream.
  close(source_.second);
  source_.second = -1;
  for (int i = 0; i < 5; ++i) kv::readSource(reader_, ring_, state_);
  EXPECT_EQ(countLogged("read 0 bytes from dvr r(0) w(0) state 4"), 5);
  EXPECT_EQ(countLogged("dvr read failed: no data, the device is at its end"), 5);
  EXPECT_TRUE(kv::quitRequested());
}

}  // namespace
