// The CA PMT reader over a real socket pair: every outcome of a message, the length forms,
// the stream types, the checks that keep a bad message from touching the running service, and
// the announcement of every read and every message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "buffer/ring.h"
#include "common/log_capture.h"
#include "common/settings.h"
#include "config/config.h"
#include "psi/psi_state.h"
#include "service/capmt_message.h"
#include "service/capmt_reader.h"
#include "service/demux_entry.h"
#include "state/state.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One stream entry of the CA PMT payload, written by payloadOf. The reader takes the low 13 bits
// of pidField as the PID, so 0xE101 gives 0x101 and 0x0201 gives 0x201.
struct Stream {
  std::uint8_t type;
  std::uint16_t pidField;  // as written, reserved bits included
  Bytes info;              // ES_info: cmd_id and CA descriptors
};

// The defaults describe service A: program 0x1234, cmd_id 1, a 0x84 descriptor naming PMT PID
// 0x100, a type 2 stream on 0x101 and a type 3 stream on 0x102. These yield the table kServiceA.
struct Message {
  // In rows(), 3, 1 and 5 make the reader zap, while 0, 2 and 4 leave the service alone.
  std::uint8_t listManagement = 3;
  std::uint16_t programNumber = 0x1234;
  // cmd_id 1 is acted on. In rows(), 3 and 4 leave the table as it was.
  std::uint8_t cmdId = 1;
  Bytes programDescriptors = {0x84, 0x02, 0xE1, 0x00};  // PMT PID 0x100, reserved bits set
  std::vector<Stream> streams = {{0x02, 0xE101, {}}, {0x03, 0xE102, {0x01}}};
  // Any value of 0 or above is written as it stands. Rows use this to claim more bytes than the
  // payload holds.
  int programInfoLength = -1;  // -1: as the descriptors need
};

// Writes the fields in CA PMT order: list management, program number, the byte 0xC1,
// program_info_length, cmd_id, the program descriptors, then one entry per stream. Both 12-bit
// lengths carry the high nibble F, so a length of 5 is written F0 05.
Bytes payloadOf(const Message& m) {
  Bytes p{m.listManagement, static_cast<std::uint8_t>(m.programNumber >> 8),
          static_cast<std::uint8_t>(m.programNumber & 0xFF), 0xC1};
  // program_info_length counts the cmd_id byte too: the four default descriptor bytes give 5.
  const int pil = m.programInfoLength >= 0 ? m.programInfoLength : static_cast<int>(m.programDescriptors.size()) + 1;
  p.push_back(static_cast<std::uint8_t>(0xF0 | (pil >> 8)));
  p.push_back(static_cast<std::uint8_t>(pil & 0xFF));
  p.push_back(m.cmdId);
  p.insert(p.end(), m.programDescriptors.begin(), m.programDescriptors.end());
  // A stream's info bytes are written as given, with no cmd_id added. An empty info gives
  // ES_info_length 0, as the first default stream has.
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

// shortForm picks the shortest form that holds the payload. The other two force 0x81 with one
// length byte, or 0x82 with two.
enum class LengthForm { shortForm, oneByte, twoBytes };

// Puts a three-byte tag and a length in front of a payload; the default tag 9F 80 32 is the one
// the reader takes. For example, a 20-byte payload in short form gets the length byte 0x14, and
// 2000 bytes with twoBytes get 82 07 D0.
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

// Frames the payload that payloadOf builds for m.
Bytes frame(const Message& m, LengthForm form = LengthForm::shortForm) { return frame(payloadOf(m), form); }

// The parts of a demux entry the tests compare. The defaulted operator== lets whole tables be
// checked with one EXPECT_EQ.
struct Entry {
  int pid;
  kv::DemuxEntryType type;
  int streamType;
  bool operator==(const Entry&) const = default;
};

// gtest finds this by argument-dependent lookup, so a failed table comparison prints PIDs in hex,
// as the tests write them.
void PrintTo(const Entry& e, std::ostream* out) {
  *out << std::hex << "{pid " << e.pid << " type " << static_cast<int>(e.type) << " st " << e.streamType << "}";
}

// The lines logged since the first `before` of them.
std::vector<std::string> linesSince(kvtest::LogCapture& log, std::size_t before) {
  std::vector<std::string> all = log.lines();
  // The min keeps the start inside the list. If fewer lines exist than before, the result is
  // empty.
  return {all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end()};
}

// The table the default Message yields: the PMT PID as a section entry with stream type 0, then
// each stream with its type.
const std::vector<Entry> kServiceA = {{0x100, kv::section, 0}, {0x101, kv::video, 2}, {0x102, kv::audio, 3}};

// Each test gets a fresh temporary root holding an empty DVR file, a reset process state, and new
// reader, PSI and demux objects. A socket pair links the reader's CA socket to daemon_, so the
// test can play the daemon.
class CapmtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/kv_capmt_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
    // A zap opens this empty dvr1 as its source; the log line in DaemonGone shows the path is
    // built below the root.
    ASSERT_EQ(std::system(("mkdir -p " + root_ + "/dev/dvb/card0 && : > " + dvrPath()).c_str()), 0);
    setenv("KALVINTER_ROOT", root_.c_str(), 1);
    kvtest::useBuiltInSettings();
    kv::resetProcessState();
    reader_ = std::make_unique<kv::CaReader>();
    psi_ = std::make_unique<kv::PsiState>();
    demux_ = std::make_unique<kv::DemuxTable>();
    // The ring must be allocated before any zap, because finishZap drains into it.
    ASSERT_TRUE(kv::ringAllocate(ring_, kv::kMinBufferSize));
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Whatever the test writes to daemon_ arrives on pair[0], which the reader reads as its CA
    // socket.
    kv::setCapmtFd(pair[0]);
    daemon_ = pair[1];
  }
  // Some tests call TearDown and then SetUp inside their loops to start each case afresh. The
  // source fd is closed only when a zap has opened one.
  void TearDown() override {
    kv::destroyDemuxEntries(*demux_);
    if (kv::sourceFd() >= 0) close(kv::sourceFd());
    close(kv::capmtFd());
    // daemon_ is -1 once a test has closed its end itself, so it is never closed twice.
    if (daemon_ >= 0) close(daemon_);
    unsetenv("KALVINTER_ROOT");
    std::system(("rm -rf " + root_).c_str());
  }

  // Reduces the table to the three compared fields, in table order.
  std::vector<Entry> entries() const {
    std::vector<Entry> list;
    for (const kv::DemuxEntry& e : kv::demuxEntries(*demux_)) list.push_back({e.pid, e.type, e.streamType});
    return list;
  }
  std::string dvrPath() const { return root_ + "/dev/dvb/card0/dvr1"; }
  // A short write would leave part of a message unsent, so it fails the test at once.
  void send(const Bytes& bytes) { ASSERT_EQ(write(daemon_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  // One message, one read, as the loop would make it.
  kv::CaRead deliver(const Bytes& bytes) {
    send(bytes);
    return read();
  }
  // One read and every zap of it, each finished before the next is taken, as the live session
  // does (it enters st_waitafterzap in between): zap when there was one, ended at an end.
  kv::CaRead read() {
    // readCapmt stops at the first zap. Further messages from the same read are taken only through
    // takeNextCapmt, after finishZap has run.
    kv::CaRead last = kv::readCapmt(*reader_, *psi_, *demux_, {});
    bool zapped = false;
    // Ends when takeNextCapmt returns something other than zap, such as nothing once the read is
    // used up.
    while (last == kv::CaRead::zap) {
      zapped = true;
      kv::finishZap(*psi_, ring_);
      last = kv::takeNextCapmt(*reader_, *psi_, *demux_, {});
    }
    // ended takes precedence over any zap in the same read. Every other outcome folds into zap or
    // nothing.
    if (last == kv::CaRead::ended) return last;
    return zapped ? kv::CaRead::zap : kv::CaRead::nothing;
  }
  // The running service of every row that leaves it alone.
  void tuneServiceA() {
    // Rows start from this table, so a message that leaves the service alone shows up as a table
    // still equal to kServiceA.
    deliver(frame(Message{}));
    ASSERT_EQ(entries(), kServiceA);
  }

  std::string root_;
  int daemon_ = -1;
  std::unique_ptr<kv::CaReader> reader_;
  std::unique_ptr<kv::PsiState> psi_;
  std::unique_ptr<kv::DemuxTable> demux_;
  // The drain after a zap reads into its free memory.
  kv::TsRing ring_;
};

struct Row {
  const char* name;
  Bytes message;
  std::vector<Entry> entries;         // the table afterwards (service A when left alone)
  std::vector<std::string> lines;     // what the message has logged
};

// Applies one change to the defaults, so each row names only what differs from service A.
Message with(auto change) {
  Message m;
  change(m);
  return m;
}

// The lines of a message that names no service: its announcement and the waiting line, with the
// table unchanged.
const std::vector<std::string> kIgnored = {"data from capmt", "we're waiting.."};
// The lines of a message whose lengths do not fit its payload. The table stays A's.
const std::vector<std::string> kMalformed = {"data from capmt", "capmt message with lengths past its end, ignored",
                                             "we're waiting.."};

// Every row's message is delivered on top of service A. A row whose expected table is not
// kServiceA expects a zap.
std::vector<Row> rows() {
  // The log of a zap to service B. The PMT PID appears in hex as 200 and in decimal as 512. The
  // entry types appear as 0 for the section and 2 for the video stream.
  const std::vector<std::string> zapB = {"data from capmt",
                                         "zap detected",
                                         "PMT = 200",
                                         "demuxentry inited 200 of type 0",
                                         "demuxentry inited 201 of type 2",
                                         "pmtpid = 512 200, waiting to initialise",
                                         "we're waiting.."};
  // Service B: PMT PID 0x200 and one stream of type 1 on 0x201, both written without the reserved
  // bits.
  const Message serviceB = with([](Message& m) {
    m.programDescriptors = {0x84, 0x02, 0x02, 0x00};
    m.streams = {{0x01, 0x0201, {}}};
  });
  const std::vector<Entry> entriesB = {{0x200, kv::section, 0}, {0x201, kv::video, 1}};
  // 2000 payload bytes, past the 1024-byte buffer named in the row's log line. The framed message
  // is 2006 bytes, of which the log reports 2005 skipped while the next tag is searched for.
  Bytes tooLong = frame(Bytes(2000, 0x03), LengthForm::twoBytes);
  return {
      {"short length form", frame(serviceB), entriesB, zapB},
      {"long form 81 xx", frame(serviceB, LengthForm::oneByte), entriesB, zapB},
      {"long form 82 xx xx", frame(serviceB, LengthForm::twoBytes), entriesB, zapB},
      {"long form 80 without length bytes", Bytes{0x9F, 0x80, 0x32, 0x80}, kServiceA, {"data from capmt"}},
      {"payload length 0", Bytes{0x9F, 0x80, 0x32, 0x00}, kServiceA, {"data from capmt"}},
      {"payload length 0 in the long form", Bytes{0x9F, 0x80, 0x32, 0x81, 0x00}, kServiceA, {"data from capmt"}},
      {"incomplete", Bytes{0x9F, 0x80, 0x32, 0x14, 0x03}, kServiceA, {"data from capmt"}},
      {"other tag", frame(payloadOf(serviceB), LengthForm::shortForm, {0x9F, 0x80, 0x33}), kServiceA,
       {"data from capmt", "capmt: 20 bytes without a message tag skipped"}},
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
         // 0x51 (81) lies above 80 and is kept as audio, while 0x50 is not kept. 0x1B and 0x0F
         // give no entry without modernStreams, and type 4 on 0x302 becomes audio.
         m.streams = {{0x06, 0xE051, {}}, {0x06, 0xE050, {}}, {0x1B, 0xE300, {}}, {0x0F, 0xE301, {}}, {0x04, 0x0302, {}}};
       })),
       {{0x100, kv::section, 0}, {0x51, kv::audio, 6}, {0x302, kv::audio, 4}},
       {"data from capmt", "zap detected", "PMT = 100", "demuxentry inited 100 of type 0", "demuxentry inited 51 of type 1",
        "demuxentry inited 302 of type 1", "pmtpid = 256 100, waiting to initialise", "we're waiting.."}},
      {"two 0x84 descriptors, the last wins; other tags skipped",
       frame(with([](Message& m) {
         // A tag 0x09 descriptor of four bytes is stepped over. Then PMT PIDs 0x200 and 0x300 are
         // both logged, but only 0x300 reaches the table.
         m.programDescriptors = {0x09, 0x04, 0x0B, 0x00, 0xE0, 0x10, 0x84, 0x02, 0xE2, 0x00, 0x84, 0x02, 0xE3, 0x00};
         m.streams = {};
       })),
       {{0x300, kv::section, 0}},
       {"data from capmt", "zap detected", "PMT = 200", "PMT = 300", "demuxentry inited 300 of type 0",
        "pmtpid = 768 300, waiting to initialise", "we're waiting.."}},
      {"descriptor length past program_info",
       frame(with([](Message& m) { m.programDescriptors = {0x84, 0x05, 0xE2, 0x00}; })), kServiceA, kMalformed},
      {"0x84 descriptor too short for a PID", frame(with([](Message& m) { m.programDescriptors = {0x84, 0x01, 0xE2}; })),
       kServiceA, kMalformed},
      {"program_info_length past the payload", frame(with([](Message& m) { m.programInfoLength = 200; })), kServiceA,
       kMalformed},
      {"ES_info_length past the payload",
       frame([] {
         // ES_info_length is 2 with both info bytes present. Dropping the last byte below leaves
         // the length one byte past the payload's end.
         Bytes p = payloadOf(with([](Message& m) { m.streams = {{0x02, 0xE101, {0x01, 0x09}}}; }));
         p.resize(p.size() - 1);
         return p;
       }()),
       kServiceA, kMalformed},
      {"stream entry cut short", frame([] {
         // Dropping two bytes leaves the last stream with its type, its PID and only the high byte
         // of ES_info_length: four of its five header bytes.
         Bytes p = payloadOf(Message{});
         p.resize(p.size() - 2);
         return p;
       }()),
       kServiceA, kMalformed},
      {"payload too short for cmd_id", frame(Bytes{0x03, 0x12, 0x34}), kServiceA, kMalformed},
      {"longer than the buffer: skipped", tooLong, kServiceA,
       {"data from capmt", "capmt message with 2000 payload bytes is longer than 1024 bytes, skipped",
        "capmt: 2005 bytes without a message tag skipped"}},
      {"no 0x84 descriptor: the PAT would point at the old service's PMT",
       frame(with([](Message& m) { m.programDescriptors = {0x09, 0x04, 0x0B, 0x00, 0xE0, 0x10}; })), kServiceA,
       {"data from capmt", "capmt message without a PMT PID (no 0x84 descriptor), ignored", "we're waiting.."}},
      {"PMT PID 0: the PAT's own", frame(with([](Message& m) { m.programDescriptors = {0x84, 0x02, 0xE0, 0x00}; })),
       kServiceA, {"data from capmt", "pmt = 0", "we're waiting.."}},
  };
}

// The capture starts before the fixture is rebuilt and service A tuned, so only lines after before
// count against the row.
TEST_F(CapmtTest, EveryOutcomeOfOneMessage) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    kvtest::LogCapture log;
    TearDown();
    SetUp();
    tuneServiceA();
    // A row expecting A's table must return nothing; any other row must return zap.
    const bool leftAlone = row.entries == kServiceA;
    const std::size_t before = log.lines().size();
    EXPECT_EQ(deliver(row.message), leftAlone ? kv::CaRead::nothing : kv::CaRead::zap);
    EXPECT_EQ(entries(), row.entries);
    EXPECT_EQ(linesSince(log, before), row.lines);
    // Nothing of a skipped message is left in the socket: the next one is read whole (an
    // incomplete one waits for its rest, which the daemon never sends).
    reader_->framer = kv::CaFramer{};
    // After a row that zapped to B, this brings back A. After a row that left A alone, the same
    // service again still zaps.
    deliver(frame(Message{}));
    EXPECT_EQ(entries(), kServiceA) << "after the row";
  }
}

TEST_F(CapmtTest, ZapPreparesTheService) {
  kvtest::LogCapture log;
  // The first zap takes program number and PMT PID from the message and opens the DVR file as the
  // source.
  EXPECT_EQ(deliver(frame(Message{})), kv::CaRead::zap);
  EXPECT_EQ(psi_->programNumber, 0x1234);
  EXPECT_EQ(psi_->pmtpid, 0x100);
  EXPECT_NE(kv::sourceFd(), -1);
  EXPECT_EQ(fcntl(kv::sourceFd(), F_GETFL) & O_NONBLOCK, O_NONBLOCK) << "drained without blocking";

  // Marks a PMT section as held, so the next zap can be seen clearing it.
  psi_->pmtSectionLength = 100;
  EXPECT_EQ(deliver(frame(Message{})), kv::CaRead::zap);
  EXPECT_EQ(psi_->pmtSectionLength, 0) << "the cached PMT belongs to the old service";
  EXPECT_EQ(entries(), kServiceA) << "the same service again is a new zap";
}

// Two messages in one read are two zaps, in the order sent, each handed to the session before
// the next is taken; then the read is used up.
TEST_F(CapmtTest, TwoMessagesInOneReadAreTwoZaps) {
  kvtest::LogCapture log;
  const Message serviceB = with([](Message& m) {
    m.programDescriptors = {0x84, 0x02, 0x02, 0x00};
    m.streams = {{0x01, 0x0201, {}}};
  });
  // Both frames go out in one write, so one read of the socket holds both.
  Bytes both = frame(Message{});
  const Bytes second = frame(serviceB);
  both.insert(both.end(), second.begin(), second.end());
  send(both);
  // Only the first message is acted on; the table stays A's until finishZap has run.
  EXPECT_EQ(kv::readCapmt(*reader_, *psi_, *demux_, {}), kv::CaRead::zap);
  EXPECT_EQ(entries(), kServiceA);
  kv::finishZap(*psi_, ring_);
  EXPECT_EQ(kv::takeNextCapmt(*reader_, *psi_, *demux_, {}), kv::CaRead::zap);
  EXPECT_EQ(entries(), (std::vector<Entry>{{0x200, kv::section, 0}, {0x201, kv::video, 1}}));
  kv::finishZap(*psi_, ring_);
  // With the read used up, no further zap and no further announcement follow.
  EXPECT_EQ(kv::takeNextCapmt(*reader_, *psi_, *demux_, {}), kv::CaRead::nothing);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"data from capmt", "zap detected", "PMT = 100",
                                                   "demuxentry inited 100 of type 0", "demuxentry inited 101 of type 2",
                                                   "demuxentry inited 102 of type 1",
                                                   "pmtpid = 256 100, waiting to initialise", "we're waiting..",
                                                   "data from capmt", "zap detected", "PMT = 200",
                                                   "demuxentry inited 200 of type 0", "demuxentry inited 201 of type 2",
                                                   "pmtpid = 512 200, waiting to initialise", "we're waiting.."}));
}

// Every read of the socket is announced before anything of it is taken, and so is each
// further message that begins in the same read: what a message turns out to be comes after.
TEST_F(CapmtTest, EveryReadAndEveryMessageInItIsAnnouncedFirst) {
  // zapLines is what zapA logs when it is taken on top of service A.
  const Bytes zapA = frame(Message{});
  const std::vector<std::string> zapLines = {"data from capmt",
                                             "zap detected",
                                             "PMT = 100",
                                             "demuxentry inited 100 of type 0",
                                             "demuxentry inited 101 of type 2",
                                             "demuxentry inited 102 of type 1",
                                             "pmtpid = 256 100, waiting to initialise",
                                             "we're waiting.."};
  // cmd_id 3 gives a message that names no service, so it logs kIgnored.
  const Bytes ignored = frame(with([](Message& m) { m.cmdId = 3; }));
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    std::vector<Bytes> reads;
    std::vector<std::string> lines;
  };
  // head is the tag, the length byte and the first two payload bytes. tail is the rest, so the two
  // reads together make zapA.
  const Bytes head(zapA.begin(), zapA.begin() + 6);
  const Bytes tail(zapA.begin() + 6, zapA.end());
  // A message split over two reads is announced once per read. A trailing head is announced even
  // though its rest never arrives.
  const Case cases[] = {
      {"a message in two reads", {head, tail}, plus({"data from capmt"}, zapLines)},
      {"two messages that name no service in one read", {join({ignored, ignored})}, plus(kIgnored, kIgnored)},
      {"bytes of another tag, then a message", {join({Bytes{0x12, 0x34, 0x56}, zapA})},
       plus({"data from capmt", "capmt: 3 bytes without a message tag skipped"}, zapLines)},
      {"a payload length 0, then a message", {join({Bytes{0x9F, 0x80, 0x32, 0x00}, zapA})},
       plus({"data from capmt"}, zapLines)},
      {"a message and the start of the next", {join({zapA, head})}, plus(zapLines, {"data from capmt"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // A zap first: the bounded lines start with their whole allowance.
    tuneServiceA();
    kvtest::LogCapture log;
    for (const Bytes& bytes : c.reads) deliver(bytes);
    EXPECT_EQ(log.lines(), c.lines);
  }

  kvtest::LogCapture log;
  // Closing the daemon's end makes the next read see end of stream; setting -1 keeps TearDown from
  // closing it again.
  close(daemon_);
  daemon_ = -1;
  EXPECT_EQ(read(), kv::CaRead::ended);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"data from capmt", "capmt connection closed by the CA daemon => exit"}));
}

// Without a PMT PID the service cannot be streamed right: nothing is torn down, and the next
// usable message is waited for.
TEST_F(CapmtTest, WithoutAPmtPidNothingChangesAndTheNextUsableMessageIsTaken) {
  kvtest::LogCapture log;
  // On a fresh fixture with nothing tuned, the message has no descriptors and so no PMT PID.
  EXPECT_EQ(deliver(frame(with([](Message& m) { m.programDescriptors = {}; }))), kv::CaRead::nothing);
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(kv::sourceFd(), -1) << "the DVR device is not touched";
  EXPECT_EQ(deliver(frame(Message{})), kv::CaRead::zap);
  EXPECT_EQ(entries(), kServiceA);
}

TEST_F(CapmtTest, ModernStreamsAddTodaysCodecsAndKeepTheRuleOfType6) {
  // With modernStreams, more video and audio types are kept. Type 6 still needs a PID above 0x50,
  // and type 5 gets no entry.
  reader_->modernStreams = true;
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
  // 40 audio streams on 0x400 to 0x427, written without the reserved bits.
  for (std::uint16_t pid = 0x400; pid < 0x400 + 40; ++pid) many.push_back({0x03, pid, {}});
  EXPECT_EQ(deliver(frame(with([&](Message& m) { m.streams = many; }), LengthForm::twoBytes)), kv::CaRead::zap);
  // The PMT section plus 31 streams fill the 32 slots the log line names. So 0x41E is the last
  // stream kept and 0x41F the first skipped.
  ASSERT_EQ(kv::demuxEntries(*demux_).size(), kv::kDemuxEntrySlots);
  EXPECT_EQ(kv::demuxEntries(*demux_).back().pid, 0x400 + 30);
  EXPECT_TRUE(log.has("demuxentry 41f of type 1 skipped, all 32 demux entries in use"));
}

TEST_F(CapmtTest, DaemonGoneOrDvrMissingEndsTheStreamWithALineSayingWhy) {
  kvtest::LogCapture log;
  tuneServiceA();
  // Without the DVR file the zap cannot reopen its source. The stream ends, the table is emptied
  // and the source is closed.
  unlink(dvrPath().c_str());
  EXPECT_EQ(deliver(frame(Message{})), kv::CaRead::ended);
  EXPECT_TRUE(kv::demuxEntries(*demux_).empty());
  EXPECT_EQ(kv::sourceFd(), -1);
  EXPECT_TRUE(log.has("cannot open " + dvrPath() + " again at a zap: No such file or directory => exit"));

  close(daemon_);
  daemon_ = -1;
  EXPECT_EQ(read(), kv::CaRead::ended);
  EXPECT_TRUE(log.has("capmt connection closed by the CA daemon => exit"));

  close(kv::capmtFd());
  // A socket read on /dev/null fails with ENOTSOCK, whose message text ends up in the log line
  // checked below.
  kv::setCapmtFd(open("/dev/null", O_WRONLY));  // not a socket: the read fails
  EXPECT_EQ(read(), kv::CaRead::ended);
  EXPECT_TRUE(log.has("capmt read failed: Socket operation on non-socket => exit"));
  EXPECT_FALSE(kv::quitRequested()) << "the live session ends the stream";
}

// The socket is read without waiting: a message that comes in pieces over any time is taken
// once its last piece is there, and every read in between returns at once.
TEST_F(CapmtTest, AMessageInPiecesIsTakenWholeWithoutEverWaiting) {
  // twoBytes makes the header six bytes long. Cuts from 1 to size - 1 then fall inside the tag,
  // inside the length bytes and inside the payload.
  const Bytes whole = frame(Message{}, LengthForm::twoBytes);
  for (std::size_t cut = 1; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    // Emptied each round, so the table shows whether this round's message was taken whole.
    kv::destroyDemuxEntries(*demux_);
    const auto before = std::chrono::steady_clock::now();
    deliver(Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut)));
    // A second read with nothing new must return at once; the 0.5 s bound would catch a read that
    // waited.
    EXPECT_EQ(read(), kv::CaRead::nothing) << "nothing more there";
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count(), 0.5);
    EXPECT_TRUE(entries().empty());
    deliver(Bytes(whole.begin() + static_cast<std::ptrdiff_t>(cut), whole.end()));
    EXPECT_EQ(entries(), kServiceA);
  }
  EXPECT_FALSE(kv::quitRequested());
}

// Garbage and broken messages before a valid one: the valid one is still taken, and the log
// about what came before is bounded.
TEST_F(CapmtTest, AValidMessageAfterGarbageIsTakenAndTheGarbageCostsABoundedLog) {
  struct Case {
    const char* name;
    Bytes before;
  };
  Bytes garbage(3000, 0x9F);
  // Even bytes are 0x9F, the tag's first byte, and odd bytes are their index cut to eight bits.
  // Tag starts appear all through, but a 0x9F always follows, so 9F 80 32 never forms.
  for (std::size_t i = 1; i < garbage.size(); i += 2) garbage[i] = static_cast<std::uint8_t>(i);
  Bytes brokenMessages;
  for (int i = 0; i < 100; ++i) {
    // program_info_length 200 runs past the payload, so each message would log kMalformed's three
    // lines. The check below allows 40 lines in all.
    const Bytes broken = frame(with([](Message& m) { m.programInfoLength = 200; }));
    brokenMessages.insert(brokenMessages.end(), broken.begin(), broken.end());
  }
  const Case cases[] = {
      {"long form 80", {0x9F, 0x80, 0x32, 0x80}},
      {"a length past the buffer", {0x9F, 0x80, 0x32, 0x82, 0xFF, 0xFF, 0x01, 0x02}},
      {"a tag cut short", {0x9F, 0x80}},
      {"bytes full of the tag's first byte", garbage},
      {"a hundred malformed messages", brokenMessages},
      {"a message without a PMT PID", frame(with([](Message& m) { m.programDescriptors = {}; }))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kvtest::LogCapture log;
    // Only the table is cleared. The reader and its framer carry over from one case to the next.
    kv::destroyDemuxEntries(*demux_);
    Bytes sent = c.before;
    const Bytes valid = frame(Message{});
    sent.insert(sent.end(), valid.begin(), valid.end());
    // Reads of at most 1000 bytes, so garbage and messages straddle read boundaries.
    for (std::size_t at = 0; at < sent.size(); at += 1000) {
      deliver(Bytes(sent.begin() + static_cast<std::ptrdiff_t>(at),
                    sent.begin() + static_cast<std::ptrdiff_t>(std::min(at + 1000, sent.size()))));
    }
    EXPECT_EQ(entries(), kServiceA);
    EXPECT_LE(log.lines().size(), 40u) << log.text();
    // Exactly one zap: nothing before the valid message may be taken as a service.
    EXPECT_EQ(log.countPrefix("zap detected"), 1);
  }
}

TEST(CaPmtMessage, LongFormLengthSaturatesInsteadOfWrapping) {
  // Length bytes are read big-endian, and leading zeros add nothing: eight bytes ending 01 00 give
  // 0x100.
  EXPECT_EQ(kv::caLongFormLength(std::vector<std::uint8_t>{0x30}), 0x30u);
  EXPECT_EQ(kv::caLongFormLength(std::vector<std::uint8_t>{0x00, 0x30}), 0x30u);
  // Twenty 0xFF bytes exceed 64 bits. The result stays at least 2^40 instead of wrapping to a
  // small length that could look like a fitting one.
  EXPECT_GE(kv::caLongFormLength(std::vector<std::uint8_t>(20, 0xFF)), std::uint64_t{1} << 40);
  EXPECT_EQ(kv::caLongFormLength(std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}), 0x100u);
}

}  // namespace
