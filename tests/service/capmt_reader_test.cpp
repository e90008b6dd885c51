// The CA PMT reader over a real socket pair: every outcome of a message, the length forms,
// the stream types, the checks that keep a bad message from touching the running service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "buffer/ring.h"
#include "common/log_capture.h"
#include "config/config.h"
#include "psi/psi_state.h"
#include "service/capmt_message.h"
#include "service/capmt_reader.h"
#include "service/demux_entry.h"
#include "state/state.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Stream {
  std::uint8_t type;
  std::uint16_t pidField;  // as written, reserved bits included
  Bytes info;              // ES_info: cmd_id and CA descriptors
};

struct Message {
  std::uint8_t listManagement = 3;
  std::uint16_t programNumber = 0x1234;
  std::uint8_t cmdId = 1;
  Bytes programDescriptors = {0x84, 0x02, 0xE1, 0x00};  // PMT PID 0x100, reserved bits set
  std::vector<Stream> streams = {{0x02, 0xE101, {}}, {0x03, 0xE102, {0x01}}};
  int programInfoLength = -1;  // -1: as the descriptors need
};

Bytes payloadOf(const Message& m) {
  Bytes p{m.listManagement, static_cast<std::uint8_t>(m.programNumber >> 8),
          static_cast<std::uint8_t>(m.programNumber & 0xFF), 0xC1};
  const int pil = m.programInfoLength >= 0 ? m.programInfoLength : static_cast<int>(m.programDescriptors.size()) + 1;
  p.push_back(static_cast<std::uint8_t>(0xF0 | (pil >> 8)));
  p.push_back(static_cast<std::uint8_t>(pil & 0xFF));
  p.push_back(m.cmdId);
  p.insert(p.end(), m.programDescriptors.begin(), m.programDescriptors.end());
  for (const Stream& s : m.streams) {
    p.push_back(s.type);
    p.push_back(static_cast<std::uint8_t>(s.pidField >> 8));
    p.push_back(static_cast<std::uint8_t>(s.pidField & 0xFF));
    p.push_back(static_cast<std::uint8_t>(0xF0 | (s.info.size() >> 8)));
    p.push_back(static_cast<std::uint8_t>(s.info.size() & 0xFF));
    p.insert(p.end(), s.info.begin(), s.info.end());
  }
  return p;
}

enum class LengthForm { shortForm, oneByte, twoBytes };

Bytes frame(const Bytes& payload, LengthForm form = LengthForm::shortForm, Bytes tag = {0x9F, 0x80, 0x32}) {
  Bytes m = tag;
  const std::size_t n = payload.size();
  if (form == LengthForm::shortForm && n < 0x80) {
    m.push_back(static_cast<std::uint8_t>(n));
  } else if (form == LengthForm::oneByte || (form == LengthForm::shortForm && n < 0x100)) {
    m.insert(m.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else {
    m.insert(m.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)});
  }
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

Bytes frame(const Message& m, LengthForm form = LengthForm::shortForm) { return frame(payloadOf(m), form); }

struct Entry {
  int pid;
  kv::DemuxEntryType type;
  int streamType;
  bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& e, std::ostream* out) {
  *out << std::hex << "{pid " << e.pid << " type " << static_cast<int>(e.type) << " st " << e.streamType << "}";
}

std::vector<Entry> entries() {
  std::vector<Entry> list;
  for (const kv::DemuxEntry& e : kv::demuxEntries()) list.push_back({e.pid, e.type, e.streamType});
  return list;
}

// The lines from the last "data from capmt" on.
std::vector<std::string> linesOfLastMessage(kvtest::LogCapture& log) {
  std::vector<std::string> all = log.lines();
  std::size_t from = all.size();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == "data from capmt") from = i;
  }
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from + 1, all.size())), all.end()};
}

const std::vector<Entry> kServiceA = {{0x100, kv::section, 0}, {0x101, kv::video, 2}, {0x102, kv::audio, 3}};

class CapmtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kv_capmt_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
    ASSERT_EQ(std::system(("mkdir -p " + root_ + "/dev/dvb/card0 && : > " + dvrPath()).c_str()), 0);
    setenv("KALVINTER_ROOT", root_.c_str(), 1);
    kv::resetConfig();
    kv::resetProcessState();
    kv::resetPsiState();
    kv::resetCapmtReader();
    kv::destroyDemuxEntries();
    ASSERT_TRUE(kv::ringAllocate(kv::kMinBufferSize));
    kv::setSourceMode(kv::SourceMode::live);
    kv::setState(kv::st_waitforcapmt);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    kv::setCapmtFd(pair[0]);
    daemon_ = pair[1];
  }
  void TearDown() override {
    kv::destroyDemuxEntries();
    if (kv::sourceFd() >= 0) close(kv::sourceFd());
    close(kv::capmtFd());
    if (daemon_ >= 0) close(daemon_);
    kv::ringRelease();
    unsetenv("KALVINTER_ROOT");
    std::system(("rm -rf " + root_).c_str());
  }

  std::string dvrPath() const { return root_ + "/dev/dvb/card0/dvr1"; }
  void send(const Bytes& bytes) { ASSERT_EQ(write(daemon_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  // One message, one readCapmt, as the loop would call it.
  void deliver(const Bytes& bytes) {
    send(bytes);
    kv::readCapmt();
  }
  // The running service of every row that leaves it alone.
  void tuneServiceA() {
    deliver(frame(Message{}));
    ASSERT_EQ(entries(), kServiceA);
  }

  std::string root_;
  int daemon_ = -1;
};

struct Row {
  const char* name;
  Bytes message;
  std::vector<Entry> entries;         // the table afterwards (service A when left alone)
  std::vector<std::string> lines;     // after "data from capmt"
  kv::StreamState state = kv::st_waitafterzap;
};

Message with(auto change) {
  Message m;
  change(m);
  return m;
}

const std::vector<std::string> kIgnored = {"we're waiting.."};
const std::vector<std::string> kMalformed = {"capmt message with lengths past its end, ignored", "we're waiting.."};

std::vector<Row> rows() {
  const std::vector<std::string> zapB = {"zap detected",
                                         "PMT = 200",
                                         "demuxentry inited 200 of type 0",
                                         "demuxentry inited 201 of type 2",
                                         "setState st_streaming => st_waitafterzap", "pmtpid = 512 200, waiting to initialise",
                                         "we're waiting.."};
  const Message serviceB = with([](Message& m) {
    m.programDescriptors = {0x84, 0x02, 0x02, 0x00};
    m.streams = {{0x01, 0x0201, {}}};
  });
  const std::vector<Entry> entriesB = {{0x200, kv::section, 0}, {0x201, kv::video, 1}};
  Bytes tooLong = frame(Bytes(2000, 0x03), LengthForm::twoBytes);
  return {
      {"short length form", frame(serviceB), entriesB, zapB},
      {"long form 81 xx", frame(serviceB, LengthForm::oneByte), entriesB, zapB},
      {"long form 82 xx xx", frame(serviceB, LengthForm::twoBytes), entriesB, zapB},
      {"long form 80 without length bytes", Bytes{0x9F, 0x80, 0x32, 0x80}, kServiceA, {}},
      {"payload length 0", Bytes{0x9F, 0x80, 0x32, 0x00}, kServiceA, {}},
      {"other tag", frame(payloadOf(serviceB), LengthForm::shortForm, {0x9F, 0x80, 0x33}), kServiceA, {}},
      {"list management 1 (first)", frame(with([&](Message& m) { m = serviceB; m.listManagement = 1; })), entriesB, zapB},
      {"list management 5 (update)", frame(with([&](Message& m) { m = serviceB; m.listManagement = 5; })), entriesB, zapB},
      {"list management 0 (more)", frame(with([](Message& m) { m.listManagement = 0; })), kServiceA, kIgnored},
      {"list management 2 (last)", frame(with([](Message& m) { m.listManagement = 2; })), kServiceA, kIgnored},
      {"list management 4 (add)", frame(with([](Message& m) { m.listManagement = 4; })), kServiceA, kIgnored},
      {"cmd_id 3 (query)", frame(with([](Message& m) { m.cmdId = 3; })), kServiceA, kIgnored},
      {"program_info_length 0: cmd_id still tested",
       frame(with([](Message& m) { m.programInfoLength = 0; m.cmdId = 4; m.programDescriptors = {}; m.streams = {}; })),
       kServiceA, kIgnored},
      {"stream types: 6 above and at PID 80, 0x1B and 0x0F not received, 4 audio",
       frame(with([](Message& m) {
         m.streams = {{0x06, 0xE051, {}}, {0x06, 0xE050, {}}, {0x1B, 0xE300, {}}, {0x0F, 0xE301, {}}, {0x04, 0x0302, {}}};
       })),
       {{0x100, kv::section, 0}, {0x51, kv::audio, 6}, {0x302, kv::audio, 4}},
       {"zap detected", "PMT = 100", "demuxentry inited 100 of type 0", "demuxentry inited 51 of type 1",
        "demuxentry inited 302 of type 1", "setState st_streaming => st_waitafterzap", "pmtpid = 256 100, waiting to initialise", "we're waiting.."}},
      {"two 0x84 descriptors, the last wins; other tags skipped",
       frame(with([](Message& m) {
         m.programDescriptors = {0x09, 0x04, 0x0B, 0x00, 0xE0, 0x10, 0x84, 0x02, 0xE2, 0x00, 0x84, 0x02, 0xE3, 0x00};
         m.streams = {};
       })),
       {{0x300, kv::section, 0}},
       {"zap detected", "PMT = 200", "PMT = 300", "demuxentry inited 300 of type 0",
        "setState st_streaming => st_waitafterzap", "pmtpid = 768 300, waiting to initialise", "we're waiting.."}},
      {"descriptor length past program_info",
       frame(with([](Message& m) { m.programDescriptors = {0x84, 0x05, 0xE2, 0x00}; })), kServiceA, kMalformed},
      {"0x84 descriptor too short for a PID", frame(with([](Message& m) { m.programDescriptors = {0x84, 0x01, 0xE2}; })),
       kServiceA, kMalformed},
      {"program_info_length past the payload", frame(with([](Message& m) { m.programInfoLength = 200; })), kServiceA,
       kMalformed},
      {"ES_info_length past the payload",
       frame([] {
         Bytes p = payloadOf(with([](Message& m) { m.streams = {{0x02, 0xE101, {0x01, 0x09}}}; }));
         p.resize(p.size() - 1);
         return p;
       }()),
       kServiceA, kMalformed},
      {"stream entry cut short", frame([] {
         Bytes p = payloadOf(Message{});
         p.resize(p.size() - 2);
         return p;
       }()),
       kServiceA, kMalformed},
      {"payload too short for cmd_id", frame(Bytes{0x03, 0x12, 0x34}), kServiceA, kMalformed},
      {"longer than the buffer: skipped", tooLong, kServiceA,
       {"capmt message with 2000 payload bytes is longer than 1024 bytes, skipped"}},
  };
}

TEST_F(CapmtTest, EveryOutcomeOfOneMessage) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    kvtest::LogCapture log;
    TearDown();
    SetUp();
    tuneServiceA();
    kv::setState(kv::st_streaming);
    const bool leftAlone = row.entries == kServiceA;
    deliver(row.message);
    EXPECT_EQ(entries(), row.entries);
    EXPECT_EQ(linesOfLastMessage(log), row.lines);
    EXPECT_EQ(kv::streamState(), leftAlone ? kv::st_streaming : row.state);
    EXPECT_FALSE(kv::quitRequested());
    // Nothing of a skipped message is left in the socket: the next one is read whole.
    deliver(frame(Message{}));
    EXPECT_EQ(entries(), kServiceA) << "after the row";
  }
}

TEST_F(CapmtTest, ZapPreparesTheServiceAndArmsTheAfterZapDelay) {
  kvtest::LogCapture log;
  kv::mutableConfig().delayafterzap = 1200000;
  deliver(frame(Message{}));
  EXPECT_EQ(kv::streamState(), kv::st_waitafterzap);
  EXPECT_EQ(kv::psiState().programNumber, 0x1234);
  EXPECT_EQ(kv::psiState().pmtpid, 0x100);
  ASSERT_NE(kv::selectTimeout(), nullptr);
  EXPECT_EQ(kv::selectTimeout()->tv_sec, 0);
  EXPECT_EQ(kv::selectTimeout()->tv_usec, 50) << "the first zap waits 50 microseconds";
  EXPECT_NE(kv::sourceFd(), -1);
  EXPECT_EQ(fcntl(kv::sourceFd(), F_GETFL) & O_NONBLOCK, O_NONBLOCK) << "drained without blocking";

  kv::psiState().pmtSectionLength = 100;
  kv::setPmtWaitCount(3);
  deliver(frame(Message{}));
  EXPECT_EQ(kv::psiState().pmtSectionLength, 0) << "the cached PMT belongs to the old service";
  EXPECT_EQ(kv::pmtWaitCount(), 0);
  ASSERT_NE(kv::selectTimeout(), nullptr);
  // Later zaps wait delayafterzap, ended by a deadline: select first waits a little less, so
  // that its timer slack cannot make the delay end late, then for the rest.
  const std::int64_t firstWait = kv::selectTimeout()->tv_sec * 1000000 + kv::selectTimeout()->tv_usec;
  EXPECT_GE(firstWait, 1170000);
  EXPECT_LT(firstWait, 1190000);
  EXPECT_TRUE(kv::rearmForDeadline()) << "a timeout before the deadline waits again";
  ASSERT_NE(kv::selectTimeout(), nullptr);
  EXPECT_EQ(kv::selectTimeout()->tv_sec, 1) << "the rest, measured from the zap";
  EXPECT_LE(kv::selectTimeout()->tv_usec, 200000);
  EXPECT_EQ(entries(), kServiceA) << "the same service again is a new zap";
}

TEST(SelectDeadline, ATimeoutBeforeTheDeadlineWaitsForTheRestAndOneAfterItDoesNot) {
  kv::resetProcessState();
  kv::armSelectDeadline(64000);
  ASSERT_NE(kv::selectTimeout(), nullptr);
  EXPECT_EQ(kv::selectTimeout()->tv_usec, 63000);
  usleep(63000);
  ASSERT_TRUE(kv::rearmForDeadline());
  EXPECT_LE(kv::selectTimeout()->tv_usec, 1000);
  usleep(2000);
  EXPECT_FALSE(kv::rearmForDeadline()) << "the deadline has passed";
  EXPECT_FALSE(kv::rearmForDeadline()) << "and is used up";

  kv::armSelectDeadline(64000);
  kv::armSelectTimeout(0, 5000);
  EXPECT_FALSE(kv::rearmForDeadline()) << "another timeout replaces the deadline";
}

TEST_F(CapmtTest, WithoutPmtPidTheStateStaysAndALaterMessageReusesThePid) {
  kvtest::LogCapture log;
  deliver(frame(with([](Message& m) { m.programDescriptors = {}; })));
  EXPECT_EQ(kv::streamState(), kv::st_waitforcapmt);
  EXPECT_EQ(entries(), (std::vector<Entry>{{0, kv::section, 0}}));
  EXPECT_EQ(linesOfLastMessage(log),
            (std::vector<std::string>{"zap detected", "demuxentry inited 0 of type 0", "pmt = 0", "we're waiting.."}));

  deliver(frame(Message{}));
  deliver(frame(with([](Message& m) { m.programDescriptors = {}; })));
  EXPECT_EQ(kv::psiState().pmtpid, 0x100);
  EXPECT_EQ(entries(), kServiceA);
}

TEST_F(CapmtTest, ModernStreamsAddTodaysCodecsAndKeepTheRuleOfType6) {
  kv::mutableConfig().modernstreams = 1;
  deliver(frame(with([](Message& m) {
    m.streams = {{0x1B, 0xE201, {}}, {0x24, 0xE202, {}}, {0x10, 0xE203, {}}, {0x0F, 0xE204, {}}, {0x11, 0xE205, {}},
                 {0x81, 0xE206, {}}, {0x87, 0xE207, {}}, {0x06, 0xE050, {}}, {0x06, 0xE208, {}}, {0x05, 0xE209, {}}};
  })));
  EXPECT_EQ(entries(), (std::vector<Entry>{{0x100, kv::section, 0},
                                           {0x201, kv::video, 0x1B},
                                           {0x202, kv::video, 0x24},
                                           {0x203, kv::video, 0x10},
                                           {0x204, kv::audio, 0x0F},
                                           {0x205, kv::audio, 0x11},
                                           {0x206, kv::audio, 0x81},
                                           {0x207, kv::audio, 0x87},
                                           {0x208, kv::audio, 0x06}}));
}

TEST_F(CapmtTest, ExtraPidsFollowTheServiceAndAFullTableSkipsWithALine) {
  kvtest::LogCapture log;
  std::vector<Stream> many;
  for (std::uint16_t pid = 0x400; pid < 0x400 + 40; ++pid) many.push_back({0x03, pid, {}});
  deliver(frame(with([&](Message& m) { m.streams = many; }), LengthForm::twoBytes));
  ASSERT_EQ(kv::demuxEntries().size(), kv::kDemuxEntrySlots);
  EXPECT_EQ(kv::demuxEntries().back().pid, 0x400 + 30);
  EXPECT_TRUE(log.has("demuxentry 41f of type 1 skipped, all 32 demux entries in use"));
  EXPECT_EQ(kv::streamState(), kv::st_waitafterzap);
}

TEST_F(CapmtTest, DaemonGoneOrDvrMissingEndsTheStream) {
  tuneServiceA();
  unlink(dvrPath().c_str());
  deliver(frame(Message{}));
  EXPECT_TRUE(kv::quitRequested());
  EXPECT_TRUE(kv::demuxEntries().empty());
  EXPECT_EQ(kv::sourceFd(), -1);

  kv::resetProcessState();
  kv::setCapmtFd(socket(AF_UNIX, SOCK_STREAM, 0));
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  close(kv::capmtFd());
  kv::setCapmtFd(pair[0]);
  close(pair[1]);
  kv::readCapmt();
  EXPECT_TRUE(kv::quitRequested()) << "the daemon closed the connection";
}

TEST_F(CapmtTest, MessageSplitOverWritesIsReadWholeAndAStalledOneIsDroppedAfterASecond) {
  kvtest::LogCapture log;
  const Bytes whole = frame(Message{}, LengthForm::twoBytes);
  send(Bytes(whole.begin(), whole.begin() + 2));
  std::thread writer([&] {
    usleep(100000);
    send(Bytes(whole.begin() + 2, whole.begin() + 5));
    usleep(100000);
    send(Bytes(whole.begin() + 5, whole.end()));
  });
  kv::readCapmt();
  writer.join();
  EXPECT_EQ(entries(), kServiceA);

  send(Bytes(whole.begin(), whole.end() - 3));
  const auto before = std::chrono::steady_clock::now();
  kv::readCapmt();
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
  EXPECT_GT(waited, 0.5);
  EXPECT_LT(waited, 5.0);
  EXPECT_TRUE(log.has("capmt message incomplete after 1000 ms, dropped"));
  EXPECT_EQ(kv::streamState(), kv::st_waitafterzap);
  EXPECT_FALSE(kv::quitRequested());
}

TEST(CaPmtMessage, LongFormLengthSaturatesInsteadOfWrapping) {
  EXPECT_EQ(kv::caLongFormLength(std::vector<std::uint8_t>{0x30}), 0x30u);
  EXPECT_EQ(kv::caLongFormLength(std::vector<std::uint8_t>{0x00, 0x30}), 0x30u);
  EXPECT_GE(kv::caLongFormLength(std::vector<std::uint8_t>(20, 0xFF)), std::uint64_t{1} << 40);
  EXPECT_EQ(kv::caLongFormLength(std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}), 0x100u);
}

}  // namespace
