// The live session as a table: from each state reached by the events before it, one event, and
// what follows: the next state, the deadline, the packets put into the ring and the lines that
// name the actions. Times are given, not read, so nothing here depends on the machine's speed.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "buffer/ring.h"
#include "common/log_capture.h"
#include "common/settings.h"
#include "config/config.h"
#include "process/live_session.h"
#include "process/session_psi.h"
#include "psi/section_builder.h"
#include "psi/ts_reader.h"
#include "service/demux_entry.h"
#include "state/state.h"

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using kv::StreamState;

constexpr std::uint16_t kProgram = 0x1234;
constexpr std::uint16_t kPmtPid = 0x100;
constexpr std::uint16_t kPcrPid = 0x150;
constexpr microseconds kDelayAfterZap{1200000};

enum class Event { serviceNamed, pmtOfProgram, otherSection, deadline, readiness, lapStart, lapStartMidLap };

// What a row expects of the deadline after its event.
constexpr microseconds kNone{-1};
constexpr microseconds kKept{-2};

struct Row {
  const char* name;
  std::vector<Event> reach;  // from st_waitforcapmt, all at the session's start time
  Event event;               // 10 ms later
  StreamState next;
  microseconds deadline;                  // after the event's time, or kNone, kKept
  std::vector<int> packets;               // the PIDs of what the event put into the ring
  std::vector<std::string> lines;         // in this order among the lines the event logged
  bool quits = false;
  const char* config = "";
  const char* notLogged = nullptr;  // a line the event must not log
};

kvtest::Bytes pmtOf(std::uint16_t program) {
  return kvtest::buildPmt({.programNumber = program,
                           .pcrPid = kPcrPid,
                           .entries = {kvtest::stream(0x02, 0x101), kvtest::audio(0x102, "deu")}});
}

class LiveSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kv_session_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
    // No devices under it: every filter fails to open, with its line.
    setenv("KALVINTER_ROOT", root_.c_str(), 1);
    useSettings("");
    kv::resetProcessState();
    ASSERT_TRUE(kv::ringAllocate(ring_, kv::kMinBufferSize));
    ASSERT_TRUE(kv::ringAttachReader(ring_, writer_.unsent));
    kv::ringReset(ring_);
  }
  // The built-in settings with the after-zap delay of the rows and the lines of `configText`.
  static void useSettings(const char* configText) {
    kvtest::useSettings([&](kv::Config& settings) {
      settings.delayafterzap = static_cast<std::int32_t>(kDelayAfterZap.count());
      kv::parseConfigText(configText, settings);
    });
  }
  void TearDown() override {
    kv::destroyDemuxEntries(session_.demux);
    unsetenv("KALVINTER_ROOT");
    rmdir(root_.c_str());
  }

  void apply(Event event, kv::MonotonicTime now) {
    switch (event) {
      case Event::serviceNamed:
        // As the CA PMT reader leaves it.
        kv::destroyDemuxEntries(session_.demux);
        kv::appendDemuxEntry(session_.demux, kPmtPid, kv::section, 0);
        kv::appendDemuxEntry(session_.demux, 0x101, kv::video, 2);
        kv::appendDemuxEntry(session_.demux, 0x102, kv::audio, 3);
        session_.psi.programNumber = kProgram;
        session_.psi.pmtpid = kPmtPid;
        session_.psi.pmtSectionLength = 0;
        kv::serviceNamed(session_, now);
        break;
      case Event::pmtOfProgram:
      case Event::otherSection: {
        const kvtest::Bytes section = pmtOf(event == Event::pmtOfProgram ? kProgram : 0x999);
        kv::pmtSectionRead(session_, ring_, writers(), kv::demuxEntries(session_.demux)[0], section, now);
        break;
      }
      case Event::deadline:
        kv::deadlinePassed(session_, ring_, writers(), now);
        break;
      case Event::readiness: {
        // select found something ready that is none of the session's own descriptors.
        kv::WatchSets ready;
        kv::clearWatchSets(ready);
        kv::watchDescriptor(ready, ready.read, 900);
        kv::liveDispatch(session_, ring_, writers(), ready);
        break;
      }
      case Event::lapStart: {
        // The previous lap ended in a whole packet at wrapEnd, and the next read goes to start.
        const std::int32_t wrapEnd = 426 * 188;
        kv::ringMemory(ring_)[wrapEnd - 188] = 0x47;
        ASSERT_TRUE(kv::ringPlace(ring_, 0, 0, wrapEnd));
        kv::lapStart(session_, ring_);
        break;
      }
      case Event::lapStartMidLap:
        // The PSI went in longer ago than the interval (the stream's start sets a real time).
        session_.lastPsi -= milliseconds{2};
        kv::lapStart(session_, ring_);
        break;
    }
  }

  // Everything in the ring counts as sent.
  void sendAll() {
    while (kv::ringFill(ring_) > 0) {
      kv::ringAdvanceRead(ring_, writer_.unsent, static_cast<std::int32_t>(kv::ringReadSpan(ring_, writer_.unsent).size()));
    }
  }
  std::vector<int> unsentPids() {
    std::vector<std::uint8_t> bytes;
    while (kv::ringFill(ring_) > 0) {
      const std::span<const std::uint8_t> span = kv::ringReadSpan(ring_, writer_.unsent);
      bytes.insert(bytes.end(), span.begin(), span.end());
      kv::ringAdvanceRead(ring_, writer_.unsent, static_cast<std::int32_t>(span.size()));
    }
    std::vector<int> pids;
    for (std::size_t at = 0; at + 188 <= bytes.size(); at += 188) {
      pids.push_back(kv::TsReader{std::span<const std::uint8_t>{bytes}.subspan(at, 188)}.pid());
    }
    EXPECT_EQ(bytes.size() % 188, 0u);
    return pids;
  }

  std::string root_;
  kv::LiveSession session_;
  kv::TsRing ring_;
  kv::SourceReader reader_;
  kv::ClientWriter writer_;
  std::span<kv::ClientWriter> writers() { return {&writer_, 1}; }
};

bool inOrder(const std::vector<std::string>& wanted, const std::vector<std::string>& lines) {
  auto at = lines.begin();
  for (const std::string& line : wanted) {
    at = std::find(at, lines.end(), line);
    if (at == lines.end()) return false;
    ++at;
  }
  return true;
}

const std::vector<Event> kAfterZap = {Event::serviceNamed};
const std::vector<Event> kWaitingForPmt = {Event::serviceNamed, Event::deadline};
const std::vector<Event> kStreaming = {Event::serviceNamed, Event::deadline, Event::pmtOfProgram};
const std::vector<Event> kPmtWaitOver = {Event::serviceNamed, Event::deadline, Event::deadline};

std::vector<Row> rows() {
  using kv::st_streaming, kv::st_waitafterzap, kv::st_waitforcapmt, kv::st_waitforpmt;
  return {
      {"standby", {}, Event::deadline, st_waitforcapmt, kNone, {},
       {"timeout on waitforcapmt, box probably in standby => exit"}, true},
      {"first zap", {}, Event::serviceNamed, st_waitafterzap, kv::kFirstZapDelay, {},
       {"setState st_waitforcapmt => st_waitafterzap"}},
      {"a zap during the delay starts it again", kAfterZap, Event::serviceNamed, st_waitafterzap, kDelayAfterZap, {},
       {"setState st_waitafterzap => st_waitafterzap"}},
      {"fast zap: the filter starts at the zap", {}, Event::serviceNamed, st_waitafterzap, kv::kFirstZapDelay, {},
       {"setState st_waitforcapmt => st_waitafterzap", "open pes pid 100", "starting demuxentry 100"}, false,
       "fastzap = 1\n"},
      {"after the delay: four PATs, the PMT filter", kAfterZap, Event::deadline, st_waitforpmt, kv::kPmtWait,
       {0, 0, 0, 0},
       {"timeout after zap => init demux", "setState st_waitafterzap => st_waitforpmt", "open pes pid 100",
        "starting demuxentry 100"}},
      {"fast zap: the service's PMT ends the delay and starts the stream", kAfterZap, Event::pmtOfProgram,
       st_streaming, kNone, {0, 0, 0, 0, kPmtPid, 0},
       {"pmt of program 4660 after 10 ms => init demux", "setState st_waitafterzap => st_waitforpmt",
        "setState st_waitforpmt => st_startstreaming", "extra pat", "setState st_startstreaming => st_streaming"},
       false, "fastzap = 1\n"},
      {"fast zap: another program's section is passed over", kAfterZap, Event::otherSection, st_waitafterzap, kKept,
       {}, {}, false, "fastzap = 1\n"},
      {"the PMT: streaming starts behind it with the PCR's filter", kWaitingForPmt, Event::pmtOfProgram,
       st_streaming, kNone, {kPmtPid, 0},
       {"setState st_waitforpmt => st_startstreaming", "extra pat", "demuxentry inited 150 of type 3",
        "open pes pid 101", "open pes pid 102", "open pes pid 150", "setState st_startstreaming => st_streaming"}},
      {"no PMT in time: the wait goes on until something is ready", kWaitingForPmt, Event::deadline,
       st_waitforpmt, kv::kPmtWaitLast, {}, {}, false, "", "state > 4, insert generated pmt"},
      {"then the first readiness starts streaming without the PMT", kPmtWaitOver, Event::readiness, st_streaming,
       kNone, {0},
       {"state > 4, insert generated pmt", "setState st_waitforpmt => st_startstreaming", "extra pat",
        "open pes pid 101", "setState st_startstreaming => st_streaming"}},
      {"or, with nothing ready, the last deadline, silently", kPmtWaitOver, Event::deadline, st_streaming, kNone,
       {0}, {"setState st_waitforpmt => st_startstreaming", "extra pat", "setState st_startstreaming => st_streaming"},
       false, "", "state > 4, insert generated pmt"},
      {"a zap while waiting for the PMT", kWaitingForPmt, Event::serviceNamed, st_waitafterzap, kDelayAfterZap, {},
       {"setState st_waitforpmt => st_waitafterzap"}},
      {"a PMT while streaming waits for the next lap", kStreaming, Event::pmtOfProgram, st_streaming, kNone, {}, {}},
      {"a zap while streaming", kStreaming, Event::serviceNamed, st_waitafterzap, kDelayAfterZap, {},
       {"setState st_streaming => st_waitafterzap"}},
      {"a new lap while streaming: PAT and PMT first", kStreaming, Event::lapStart, st_streaming, kNone,
       {0, kPmtPid}, {}},
      {"a new lap while waiting for the PMT: nothing", kWaitingForPmt, Event::lapStart, st_waitforpmt, kKept, {},
       {}},
      {"psiinterval: PAT and PMT in the middle of a lap", kStreaming, Event::lapStartMidLap, st_streaming, kNone,
       {0, kPmtPid}, {}, false, "psiinterval = 1\n"},
      {"without psiinterval nothing in the middle of a lap", kStreaming, Event::lapStartMidLap, st_streaming, kNone,
       {}, {}},
  };
}

TEST_F(LiveSessionTest, EveryStateAndEvent) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    useSettings(row.config);
    session_ = kv::LiveSession{};
    reader_ = kv::SourceReader{};
    writer_.promptLeft = 0;
    const kv::MonotonicTime start = kv::MonotonicTime{} + std::chrono::hours{1};
    kv::enterWaitForCapmt(session_, start);
    for (Event event : row.reach) apply(event, start);
    sendAll();
    const kv::MonotonicTime deadlineBefore = session_.deadline;
    const kv::MonotonicTime at = start + milliseconds{10};
    {
      kvtest::LogCapture log;
      apply(row.event, at);
      EXPECT_TRUE(inOrder(row.lines, log.lines())) << log.text();
      if (row.notLogged != nullptr) {
        EXPECT_EQ(log.countPrefix(row.notLogged), 0);
      }
    }
    EXPECT_EQ(session_.state, row.next);
    EXPECT_EQ(kv::quitRequested(), row.quits);
    if (row.deadline == kNone) {
      EXPECT_EQ(session_.deadline, kv::kNoDeadline);
    } else if (row.deadline == kKept) {
      EXPECT_EQ(session_.deadline, deadlineBefore);
    } else {
      EXPECT_EQ(session_.deadline, at + row.deadline);
    }
    EXPECT_EQ(unsentPids(), row.packets);
  }
}

// The CA daemon's first message and a zap sent right behind it, in one read: two zaps, each
// announced and each a state change; the second waits the full after-zap delay (only the
// process's first zap is short), and only its PMT filter is ever opened.
TEST_F(LiveSessionTest, TwoMessagesInOneReadAreTwoZapsAndTheSecondWaitsTheDelay) {
  const std::string card = root_ + "/dev/dvb/card0";
  ASSERT_EQ(std::system(("mkdir -p " + card + " && : > " + card + "/dvr1").c_str()), 0);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  kv::setCapmtFd(pair[0]);
  // Program 0x1234, PMT PID 0x100 then 0x200, one video stream each.
  const kvtest::Bytes both = {0x9F, 0x80, 0x32, 0x10, 0x03, 0x12, 0x34, 0xC1, 0xF0, 0x05, 0x01, 0x84, 0x02, 0xE1,
                              0x00, 0x02, 0xE1, 0x01, 0xF0, 0x00, 0x9F, 0x80, 0x32, 0x10, 0x03, 0x12, 0x34, 0xC1,
                              0xF0, 0x05, 0x01, 0x84, 0x02, 0xE2, 0x00, 0x02, 0xE2, 0x01, 0xF0, 0x00};
  ASSERT_EQ(write(pair[1], both.data(), both.size()), static_cast<ssize_t>(both.size()));
  kv::enterWaitForCapmt(session_, std::chrono::steady_clock::now());
  kvtest::LogCapture log;
  kv::WatchSets ready;
  kv::clearWatchSets(ready);
  kv::watchDescriptor(ready, ready.read, pair[0]);
  const kv::MonotonicTime before = std::chrono::steady_clock::now();
  kv::liveDispatch(session_, ring_, writers(), ready);
  EXPECT_EQ(session_.state, kv::st_waitafterzap);
  EXPECT_GE(session_.deadline - before, kDelayAfterZap) << "the second zap is not the process's first";
  EXPECT_EQ(log.countPrefix("zap detected"), 2);
  EXPECT_TRUE(inOrder({"data from capmt", "zap detected", "PMT = 100", "setState st_waitforcapmt => st_waitafterzap",
                       "pmtpid = 256 100, waiting to initialise", "we're waiting..", "data from capmt",
                       "zap detected", "PMT = 200", "setState st_waitafterzap => st_waitafterzap",
                       "pmtpid = 512 200, waiting to initialise", "we're waiting.."},
                      log.lines()))
      << log.text();
  EXPECT_EQ(log.countPrefix("open pes pid"), 0) << "no filter opens before the delay has passed";

  kv::deadlinePassed(session_, ring_, writers(), session_.deadline);
  EXPECT_EQ(session_.state, kv::st_waitforpmt);
  EXPECT_EQ(log.countPrefix("timeout after zap => init demux"), 1);
  EXPECT_EQ(log.countPrefix("open pes pid 100"), 0) << log.text();
  EXPECT_EQ(log.countPrefix("open pes pid 256"), 0);
  EXPECT_EQ(log.countPrefix("open pes pid 200"), 1);
  EXPECT_EQ(log.countPrefix("open pes pid 512 failed"), 1) << "no demux device here";

  kv::destroyDemuxEntries(session_.demux);
  close(kv::sourceFd());
  close(pair[0]);
  close(pair[1]);
  kv::resetProcessState();
  ASSERT_EQ(std::system(("rm -rf " + root_ + "/dev").c_str()), 0);
}

// A PMT section read in st_waitforpmt and one read while streaming both become the cached
// section with its PCR PID; a PCR PID that an elementary stream carries gets no filter of its own.
TEST_F(LiveSessionTest, ThePcrGetsAFilterOnlyWhereNoStreamCarriesIt) {
  const kv::MonotonicTime start = kv::MonotonicTime{} + std::chrono::hours{1};
  kv::enterWaitForCapmt(session_, start);
  apply(Event::serviceNamed, start);
  apply(Event::deadline, start);
  const kvtest::Bytes section = kvtest::buildPmt(
      {.programNumber = kProgram, .pcrPid = 0x101, .entries = {kvtest::stream(0x02, 0x101)}});
  kv::pmtSectionRead(session_, ring_, writers(), kv::demuxEntries(session_.demux)[0], section, start);
  EXPECT_EQ(session_.state, kv::st_streaming);
  EXPECT_EQ(kv::demuxEntries(session_.demux).size(), 3u) << "no PCR entry";
  EXPECT_EQ(session_.psi.pcrPid, 0);
  EXPECT_EQ(session_.psi.pmtSectionLength, static_cast<std::int32_t>(section.size()));
}

// While streaming the PMT filter wakes nobody: its sections, one per read as the demux gives
// them, are read out when the source is read, and the next lap sends the newest. While waiting
// for the PMT the filter is watched, so that its section ends the wait at once.
TEST_F(LiveSessionTest, WhileStreamingSectionsAreTakenWithTheSourceReadAndTheNewestGoesOut) {
  const kv::MonotonicTime start = kv::MonotonicTime{} + std::chrono::hours{1};
  kv::enterWaitForCapmt(session_, start);
  apply(Event::serviceNamed, start);
  apply(Event::deadline, start);
  int filter[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, filter), 0);
  int source[2];
  ASSERT_EQ(pipe(source), 0);
  kv::demuxEntries(session_.demux)[0].fd = filter[0];
  kv::setSourceFd(source[0]);
  kv::WatchSets sets;
  kv::clearWatchSets(sets);
  kv::liveWatch(session_, reader_, sets);
  EXPECT_TRUE(kv::isReady(sets.read, filter[0])) << "waiting for the PMT, the filter must wake the loop";

  apply(Event::pmtOfProgram, start);
  ASSERT_EQ(session_.state, kv::st_streaming);
  sendAll();
  kv::clearWatchSets(sets);
  kv::liveWatch(session_, reader_, sets);
  EXPECT_FALSE(kv::isReady(sets.read, filter[0])) << "streaming, the filter must not wake the loop";

  std::vector<kvtest::Bytes> sections;
  for (int version = 1; version <= 3; ++version) {
    sections.push_back(kvtest::buildPmt({.programNumber = kProgram, .pcrPid = kPcrPid, .version = version,
                                         .entries = {kvtest::stream(0x02, 0x101)}}));
    ASSERT_EQ(write(filter[1], sections.back().data(), sections.back().size()),
              static_cast<ssize_t>(sections.back().size()));
  }
  // A section too short to be a PMT, read after the newest, must leave the newest whole.
  const std::array<std::uint8_t, 5> shortSection{0x02, 0xB0, 0x02, 0x12, 0x34};
  ASSERT_EQ(write(filter[1], shortSection.data(), shortSection.size()), 5);
  kv::WatchSets ready;
  kv::clearWatchSets(ready);
  kv::liveDispatch(session_, ring_, writers(), ready);
  EXPECT_EQ(session_.psi.pmtSectionLength, static_cast<std::int32_t>(pmtOf(kProgram).size()))
      << "without the source read no section is taken";

  kv::watchDescriptor(ready, ready.read, source[0]);
  kv::liveDispatch(session_, ring_, writers(), ready);
  const kvtest::Bytes& newest = sections.back();
  ASSERT_EQ(session_.psi.pmtSectionLength, static_cast<std::int32_t>(newest.size()));
  EXPECT_TRUE(std::equal(newest.begin(), newest.end(), session_.psi.pmtSection.begin()));
  char left = 0;
  EXPECT_EQ(read(filter[0], &left, 1), -1) << "the filter is read until it is empty";

  apply(Event::lapStart, start);
  std::vector<std::uint8_t> out;
  while (kv::ringFill(ring_) > 0) {
    const std::span<const std::uint8_t> span = kv::ringReadSpan(ring_, writer_.unsent);
    out.insert(out.end(), span.begin(), span.end());
    kv::ringAdvanceRead(ring_, writer_.unsent, static_cast<std::int32_t>(span.size()));
  }
  ASSERT_EQ(out.size(), 2u * 188);
  // The PMT packet's section starts after the header and the pointer field.
  EXPECT_TRUE(std::equal(newest.begin(), newest.end(), out.begin() + 188 + 5));
  kv::setSourceFd(-1);
  close(source[0]);
  close(source[1]);
  close(filter[1]);
}

// A `pmt=` filter brings whatever its PID carries: only a PMT section of the tuned program is
// taken (and goes out on the PMT PID of the PAT), anything else neither becomes the PMT nor
// ends the wait for it; a line says so.
TEST_F(LiveSessionTest, OnlyTheTunedProgramsPmtIsTakenFromAnySectionFilter) {
  constexpr std::uint16_t kExtraPid = 0x11;
  struct Case {
    const char* name;
    std::uint8_t tableId;
    std::uint16_t program;  // the section's bytes 3 and 4 (an SDT's transport stream id)
    bool taken;
  };
  const Case cases[] = {
      {"the program's PMT", 0x02, kProgram, true},
      {"an SDT whose stream id is the program number", 0x42, kProgram, false},
      {"an EIT", 0x4E, kProgram, false},
      {"another program's PMT", 0x02, 0x999, false},
  };
  for (const Case& c : cases) {
    for (const bool streaming : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (streaming ? ", streaming" : ", waiting for the PMT"));
      TearDown();
      SetUp();
      session_ = kv::LiveSession{};
      const kv::MonotonicTime start = kv::MonotonicTime{} + std::chrono::hours{1};
      kv::enterWaitForCapmt(session_, start);
      apply(Event::serviceNamed, start);
      const std::size_t extra = kv::demuxEntries(session_.demux).size();
      kv::appendDemuxEntry(session_.demux, kExtraPid, kv::section, 0);
      apply(Event::deadline, start);
      if (streaming) apply(Event::pmtOfProgram, start);
      sendAll();
      const std::int32_t lengthBefore = session_.psi.pmtSectionLength;
      kvtest::Bytes section = pmtOf(c.program);
      section[0] = c.tableId;
      section[section.size() - 5] = 0x77;  // unlike the section taken before
      kvtest::LogCapture log;
      kv::pmtSectionRead(session_, ring_, writers(), kv::demuxEntries(session_.demux)[extra], section, start);
      // The CRC is left out: the PMT is packetised with a CRC of its own, written into the kept section.
      const bool nowTheSection = session_.psi.pmtSectionLength == static_cast<std::int32_t>(section.size()) &&
                                 std::equal(section.begin(), section.end() - 4, session_.psi.pmtSection.begin());
      EXPECT_EQ(nowTheSection, c.taken);
      if (!c.taken) {
        EXPECT_EQ(session_.psi.pmtSectionLength, lengthBefore);
      }
      const bool logged = log.text().find(" on pid 11 is no pmt of program 4660, not taken") != std::string::npos;
      EXPECT_EQ(logged, !c.taken) << log.text();
      EXPECT_EQ(session_.state, streaming || c.taken ? kv::st_streaming : kv::st_waitforpmt);
      const std::vector<int> sent = unsentPids();
      const std::vector<int> wanted = !streaming && c.taken ? std::vector<int>{kPmtPid, 0} : std::vector<int>{};
      EXPECT_EQ(sent, wanted);
    }
  }
}

// How long select may wait for the deadline: the after-zap delay, which must not end late by
// select's slack, is first waited for 1/64 short of it, the rest exactly; the others exactly.
TEST(SessionDeadline, TheWaitEndsAtTheDeadlineOrJustShortOfAnOnTimeOne) {
  struct Case {
    const char* name;
    microseconds left;  // of the deadline at the time asked; below 0: passed
    bool onTime;
    std::optional<microseconds> wait;
    bool due;
  };
  const Case cases[] = {
      {"standby", microseconds{500000}, false, microseconds{500000}, false},
      {"after-zap delay, first wait", microseconds{1200000}, true, microseconds{1200000 - 1200000 / 64}, false},
      {"after-zap delay, the rest", microseconds{18750}, true, microseconds{18750}, false},
      {"first zap", microseconds{50}, true, microseconds{50}, false},
      {"a few µs left count as come", microseconds{15}, true, microseconds{15}, true},
      {"passed", microseconds{-3000}, false, microseconds{0}, true},
  };
  const kv::MonotonicTime now = kv::MonotonicTime{} + std::chrono::hours{1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kv::LiveSession session;
    session.deadline = now + c.left;
    session.deadlineOnTime = c.onTime;
    EXPECT_EQ(kv::deadlineWait(session, now), c.wait);
    EXPECT_EQ(kv::deadlineDue(session, now), c.due);
  }
  kv::LiveSession streaming;
  EXPECT_EQ(kv::deadlineWait(streaming, now), std::nullopt) << "no limit";
  EXPECT_FALSE(kv::deadlineDue(streaming, now));
}

}  // namespace

// A broadcast that repeats a malformed section many times a second costs a few lines, then one
// with the count.
TEST_F(LiveSessionTest, AMalformedSectionRepeatedCostsABoundedLog) {
  const kv::MonotonicTime start = kv::MonotonicTime{} + std::chrono::hours{1};
  kv::enterWaitForCapmt(session_, start);
  apply(Event::serviceNamed, start);
  apply(Event::deadline, start);
  kv::logRepeatSummaries();
  kvtest::LogCapture log;
  const kvtest::Bytes tooShort(3, 0x02);
  for (int i = 0; i < 1000; ++i) kv::pmtSectionRead(session_, ring_, writers(), kv::demuxEntries(session_.demux)[0], tooShort, start);
  kv::logRepeatSummaries();
  const std::vector<std::string> lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "section of 3 bytes on pid 100 ignored"), 8) << log.text();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "992 more \"section ... ignored\" lines not logged"), 1)
      << log.text();
  EXPECT_EQ(session_.state, kv::st_waitforpmt);
}
