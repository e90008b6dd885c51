// The broadcast and the CA daemon as the program meets them: the CA PMT bytes in every
// length form and list management, split over several writes, PMT version changes in the
// broadcast, the silence of a retune at a zap, counters that run on across the loop of the
// broadcast, the DVR overflow (one EOVERFLOW read, then data again), and the control
// commands that steer them, as help lists them and HACKING.md names them.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "box_fixture.h"
#include "common/hex_match.h"
#include "config/unix_socket.h"

namespace boxtest {
namespace {

class StreamTest : public BoxTest {
 protected:
  int connectCa() {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(kv::connectUnix(fd, root + "/tmp/.listen.camd.socket"), 0);
    return fd;
  }

  // Exactly `size` bytes, or fewer when they do not come within a few seconds.
  Bytes receive(int fd, std::size_t size) {
    Bytes bytes(size);
    std::size_t have = 0;
    while (have < size) {
      pollfd wait{fd, POLLIN, 0};
      if (poll(&wait, 1, 5000) <= 0) break;
      ssize_t n = recv(fd, bytes.data() + have, size - have, 0);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
    }
    bytes.resize(have);
    return bytes;
  }

  bool nothingMore(int fd) {
    pollfd wait{fd, POLLIN, 0};
    return poll(&wait, 1, 200) == 0;
  }

  // A running PES filter with output 2 for each PID; boxprobe's answers joined by ";".
  std::string routeAll(std::initializer_list<int> pids) {
    std::string answers;
    for (int pid : pids) {
      int fd = okNumber(ask("open demux rdwr,nonblock"));
      answers += ask("ioctl " + std::to_string(fd) + " 44 pes " + std::to_string(pid) + " 0 2 5 4") + ";";
    }
    return answers;
  }
};

std::string repeated(const char* pair, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += pair;
  return text;
}

std::string manyStreamsCaPmt() {
  std::string text = "9f8032 820137 03 0003 cb f005 01 840203 00";
  char entry[32];
  for (int i = 0; i < 60; ++i) {
    std::snprintf(entry, sizeof entry, " 03 %04x f000", 0xE301 + i);
    text += entry;
  }
  return text;
}

TEST_F(StreamTest, CaDaemonSendsTheCaPmtOfEachServiceAtConnectAndZap) {
  startBox(makeTestStream(), {"--rate", "2000000"});
  struct Case {
    const char* zap;
    std::string message;
  };
  const Case cases[] = {
      // 26 payload bytes: the short form. Reserved bits and version as the PMT carries them.
      {nullptr, "9f8032 1a 03 0001 cb f005 01 84020100 02e101f000 03e102f000 04e103f000"},
      // 138 bytes: one length byte. The CA descriptors of the PMT come along, other descriptors do not.
      {"zap 2", "9f8032 818a 03 0002 cb f00b 01 84020200 09040b00e050"
                " 02e201f035 01 09320b01e051" + repeated("11", 46) +
                " 03e202f035 01 09320b02e052" + repeated("22", 46) + " 06e203f000"},
      // 311 bytes: two length bytes.
      {"zap 3", manyStreamsCaPmt()},
      {"zap 1", "9f8032 1a 03 0001 cb f005 01 84020100 02e101f000 03e102f000 04e103f000"},
  };
  int fd = connectCa();
  for (const Case& step : cases) {
    if (step.zap != nullptr) {
      EXPECT_TRUE(contains(control(step.zap), "ok")) << step.zap;
    }
    Bytes expected = kvtest::fromHex(step.message.c_str());
    EXPECT_TRUE(kvtest::bytesEqual(receive(fd, expected.size()), expected)) << (step.zap ? step.zap : "connect");
    EXPECT_TRUE(nothingMore(fd));
  }

  int second = connectCa();
  Bytes current = kvtest::fromHex(cases[3].message.c_str());
  EXPECT_TRUE(kvtest::bytesEqual(receive(second, current.size()), current)) << "every new connection gets it";
  EXPECT_TRUE(nothingMore(fd));

  EXPECT_EQ(control("ca-send 9f 80 32 01"), "ok {\"clients\":2}");
  EXPECT_TRUE(kvtest::bytesEqual(receive(fd, 4), kvtest::fromHex("9f803201")));
  EXPECT_EQ(control("ca-close"), "ok {\"closed\":2}");
  EXPECT_TRUE(receive(fd, 1).empty()) << "closed by the daemon";
  close(fd);
  close(second);

  EXPECT_EQ(control("ca-announce off"), "ok {}");
  fd = connectCa();
  EXPECT_TRUE(nothingMore(fd)) << "a box in standby says nothing";
  EXPECT_TRUE(contains(control("zap 2"), "ok"));
  EXPECT_TRUE(nothingMore(fd));
  close(fd);
  EXPECT_EQ(control("zap 9"), "error no such service with a PMT");
}

// Service 1's CA PMT payload after the list management byte.
constexpr const char* kAlphaCaBody = " 0001 cb f005 01 84020100 02e101f000 03e102f000 04e103f000";

TEST_F(StreamTest, CaMessagesComeInEveryLengthFormAndListManagement) {
  startBox(makeTestStream(), {"--rate", "2000000"});
  int fd = connectCa();
  std::string body = kAlphaCaBody;
  Bytes first = kvtest::fromHex(("9f8032 1a 03" + body).c_str());
  EXPECT_TRUE(kvtest::bytesEqual(receive(fd, first.size()), first));
  struct Case {
    const char* command;
    const char* answer;   // how the answer starts
    std::string message;  // what the client gets, if anything
  };
  const Case cases[] = {
      {"ca-pmt-send list=5 length=81", "ok", "9f8032 811a 05" + body},
      {"ca-pmt-send list=1 length=82", "ok", "9f8032 82001a 01" + body},
      {"ca-pmt-send length=short list=2", "ok", "9f8032 1a 02" + body},
      {"ca-pmt-send", "ok", "9f8032 1a 03" + body},
      // The style of the announcements holds for every zap and connection after it.
      {"ca-style list=5 length=82", "ok", ""},
      {"zap 1", "ok", "9f8032 82001a 05" + body},
      {"ca-style", "ok", ""},
      {"zap 1", "ok", "9f8032 1a 03" + body},
      {"ca-pmt-send list=256", "error", ""},
      {"ca-pmt-send length=83", "error", ""},
      {"ca-pmt-send split=5,3", "error", ""},
      {"ca-pmt-send list=3 extra", "error", ""},
      {"ca-pmt-send gap=10", "ok", "9f8032 1a 03" + body},
  };
  for (const Case& step : cases) {
    std::string answer = control(step.command);
    EXPECT_EQ(answer.rfind(step.answer, 0), 0u) << step.command << ": " << answer;
    if (step.message.empty()) {
      EXPECT_TRUE(nothingMore(fd)) << step.command;
      continue;
    }
    Bytes expected = kvtest::fromHex(step.message.c_str());
    EXPECT_TRUE(kvtest::bytesEqual(receive(fd, expected.size()), expected)) << step.command;
    EXPECT_TRUE(nothingMore(fd)) << step.command;
  }
  EXPECT_EQ(control("ca-style list=1 length=81"), "ok {\"list\":1,\"length\":\"81\",\"split\":[],\"gap\":100}");
  int second = connectCa();
  Bytes announced = kvtest::fromHex(("9f8032 811a 01" + body).c_str());
  EXPECT_TRUE(kvtest::bytesEqual(receive(second, announced.size()), announced)) << "a new connection, in the style";

  // 311 payload bytes fit neither the short form nor one length byte.
  EXPECT_TRUE(contains(control("zap 3"), "ok"));
  EXPECT_EQ(control("ca-pmt length=short"), "error the CA PMT does not fit that length form");
  EXPECT_EQ(control("ca-pmt length=81"), "error the CA PMT does not fit that length form");
  EXPECT_TRUE(contains(control("ca-pmt length=82 list=4"), "\"bytes\":\"9f803282013704000"));
  close(fd);
  close(second);
}

TEST_F(StreamTest, ASplitCaMessageArrivesInItsPiecesAndInOrder) {
  startBox(makeTestStream(), {"--rate", "2000000"});
  EXPECT_EQ(control("ca-announce off"), "ok {}");
  int fd = connectCa();
  ASSERT_TRUE(waitForControl("status", "\"caClients\":1", 5));
  Bytes message = kvtest::fromHex(("9f8032 82001a 01" + std::string(kAlphaCaBody)).c_str());
  EXPECT_TRUE(contains(control("ca-pmt-send list=1 length=82 split=2,5 gap=400"), "\"clients\":1"));
  EXPECT_EQ(control("ca-send 0102"), "ok {\"clients\":1}") << "queued behind the split message";

  // Each read ends where a piece ends (pieces due at the same time may come together).
  Bytes received;
  std::vector<std::size_t> ends;
  while (received.size() < message.size() + 2) {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, 5000) <= 0) break;
    std::uint8_t chunk[512];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    received.insert(received.end(), chunk, chunk + n);
    ends.push_back(received.size());
  }
  Bytes expected = message;
  expected.insert(expected.end(), {0x01, 0x02});
  EXPECT_TRUE(kvtest::bytesEqual(received, expected));
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(ends[0], 2u) << "the first piece goes out at once, the second one 400 ms later";
  for (std::size_t end : ends)
    EXPECT_TRUE(end == 2 || end == 5 || end == message.size() || end == message.size() + 2) << end;
  close(fd);
}

TEST_F(StreamTest, PmtVersionChangesTheSectionInTheBroadcast) {
  startBox(makeTestStream(), {"--rate", "2000000"});
  startProbe();
  // Reads sections of the filter until one differs from `old` (2 s each at most).
  auto nextOtherSection = [&](int fd, const Bytes& old) {
    std::string previous = "data " + std::to_string(old.size()) + " " + hex(old);
    for (int i = 0; i < 20; ++i) {
      if (ask("select " + std::to_string(fd) + " 2000") != "ready") return std::string("(none)");
      std::string answer = ask("read " + std::to_string(fd) + " 8192");
      if (answer != previous) return answer;
    }
    return std::string("(unchanged)");
  };
  auto sectionAnswer = [](const Bytes& section) { return "data " + std::to_string(section.size()) + " " + hex(section); };
  struct Case {
    const char* zap;
    const char* change;
    int service;
    std::uint8_t version;
  };
  // Service 3's PMT spans two packets: the change follows it over both.
  const Case cases[] = {{"zap 1", "pmt-version", 1, 6}, {"zap 1", "pmt-version 31", 1, 31},
                        {"zap 1", "pmt-version", 1, 0}, {"zap 3", "pmt-version 9", 3, 9}};
  Bytes current[4] = {{}, testPmt(1), testPmt(2), testPmt(3)};
  for (const Case& step : cases) {
    EXPECT_TRUE(contains(control(step.zap), "ok"));
    int fd = okNumber(ask("open demux rdwr,nonblock"));
    std::string pid = std::to_string(step.service * 0x100);
    EXPECT_EQ(ask("ioctl " + std::to_string(fd) + " 43 sct " + pid + " 4"), "ok 0");
    std::string answer = control(step.change);
    EXPECT_TRUE(contains(answer, "\"version\":" + std::to_string(step.version) + ",\"copies\":4}")) << answer;
    Bytes changed = testPmt(step.service, step.version);
    EXPECT_EQ(nextOtherSection(fd, current[step.service]), sectionAnswer(changed)) << step.change;
    current[step.service] = changed;
    EXPECT_TRUE(contains(control("services"), hex(changed)));
    EXPECT_EQ(ask("close " + std::to_string(fd)), "ok");
  }
  EXPECT_TRUE(contains(control("ca-pmt"), "\"bytes\":\"9f80328201370300" "03d3")) << "the CA PMT carries version 9";
  EXPECT_EQ(control("pmt-version 32"), "error pmt-version takes nothing or a version 0..31");
}

TEST_F(StreamTest, AZapGapSilencesTheFrontEndForAMoment) {
  startBox(makeTestStream(), {"--rate", "2000000"});
  startProbe();
  int dvr = okNumber(ask("open dvr rdonly,nonblock"));
  std::string d = std::to_string(dvr);
  EXPECT_EQ(routeAll({0x101}), "ok 0;");
  EXPECT_EQ(pidsSeen(dvr, 0.1), "257");
  EXPECT_EQ(control("zap-gap 1500"), "ok {\"zapGapMs\":1500}");
  EXPECT_TRUE(contains(control("zap 2"), "ok"));
  ask("drain " + d);
  EXPECT_EQ(ask("select " + d + " 300"), "timeout") << "nothing while the front end retunes";
  EXPECT_EQ(ask("select " + d + " 5000"), "ready") << "and the broadcast again after it";
  EXPECT_EQ(control("zap-gap 0"), "ok {\"zapGapMs\":0}");
  EXPECT_TRUE(contains(control("zap 1"), "ok"));
  ask("drain " + d);
  EXPECT_EQ(ask("select " + d + " 1000"), "ready");
  EXPECT_EQ(control("zap-gap soon"), "error zap-gap takes milliseconds (0 = off)");
}

TEST_F(StreamTest, CountersRunOnAcrossTheLoopOfTheBroadcast) {
  startBox(makeTestStream(), {"--rate", "20000000"});
  startProbe();
  int dvr = okNumber(ask("open dvr rdonly"));
  std::string routed = routeAll({0x0000, 0x100, 0x200, 0x300, 0x101, 0x102, 0x103, 0x201, 0x202});
  EXPECT_EQ(routed, repeated("ok 0;", 9));
  std::string watched = ask("watch " + std::to_string(dvr) + " 1.5");
  EXPECT_TRUE(contains(watched, " ccErrors=0 overflows=0 misaligned=0 partial=0 ")) << watched;
  long packets = std::atol(watched.c_str() + watched.find("packets=") + 8);
  std::size_t lap = makeTestStream().size() / 188;
  EXPECT_GT(packets, static_cast<long>(5 * lap)) << "several laps watched: " << watched;
}

TEST_F(StreamTest, AnOverflowFailsOneReadWithEoverflowAndFreshDataFollows) {
  startBox(makeTestStream(), {"--rate", "2000000", "--dvr-buffer", "18800"});
  startProbe();
  int dvr = okNumber(ask("open dvr rdonly,nonblock"));
  std::string d = std::to_string(dvr);
  EXPECT_EQ(routeAll({0x101, 0x102}), "ok 0;ok 0;");

  // Nobody reads: the 100-packet buffer fills and overflows within a second, and then
  // takes nothing more however long the stall lasts.
  ASSERT_TRUE(waitForControl("filters", "\"overflows\":1", 10));
  usleep(500000);
  EXPECT_EQ(control("pause"), "ok {}");
  std::string filters = control("filters");
  EXPECT_TRUE(contains(filters, "\"delivered\":100,") && contains(filters, "\"overflows\":1}")) << filters;
  EXPECT_EQ(ask("select " + d + " 0"), "ready");
  EXPECT_EQ(ask("tsread " + d + " 94000"), "fail 75");
  EXPECT_EQ(ask("tsread " + d + " 94000"), "fail 11") << "nothing from before the overflow is left";
  EXPECT_EQ(ask("select " + d + " 300"), "timeout");
  EXPECT_EQ(control("resume"), "ok {}");
  EXPECT_EQ(pidsSeen(dvr, 0.2), "257,258") << "whole packets of both PIDs again";

  // Forced, even with nothing unread and nothing coming: select reports it at once, and
  // one read fails.
  EXPECT_EQ(control("pause"), "ok {}");
  ask("drain " + d);
  EXPECT_EQ(control("overflow"), "ok {\"readers\":1}");
  EXPECT_EQ(ask("select " + d + " 5000"), "ready");
  EXPECT_EQ(ask("tsread " + d + " 94000"), "fail 75");
  EXPECT_EQ(ask("select " + d + " 300"), "timeout");
  EXPECT_EQ(control("resume"), "ok {}");
  EXPECT_EQ(pidsSeen(dvr, 0.2), "257,258");
  std::string watched = ask("watch " + d + " 0.5");
  EXPECT_TRUE(contains(watched, " ccErrors=0 overflows=0 misaligned=0 partial=0 ")) << watched;
}

TEST_F(StreamTest, DvrReadsEndWithAPacketAtHighRates) {
  // Long ticks make large writes, which a concurrent read is likely to meet half done.
  startBox(makeTestStream(), {"--rate", "400000000", "--tick-us", "10000"});
  startProbe();
  int dvr = okNumber(ask("open dvr rdonly,nonblock"));
  EXPECT_EQ(routeAll({0x101, 0x102, 0x103, 0x201, 0x202}), repeated("ok 0;", 5));
  // Overflows may come when the machine is busy; torn packets never.
  std::string watched = ask("watch " + std::to_string(dvr) + " 1 94000");
  EXPECT_TRUE(contains(watched, " ccErrors=0 ")) << watched;
  EXPECT_TRUE(contains(watched, " misaligned=0 partial=0 ")) << watched;
}

TEST_F(StreamTest, PauseResumeAndRateSteerTheBroadcast) {
  startBox(makeTestStream(), {"--rate", "2000000"});
  EXPECT_EQ(control("pause"), "ok {}");
  std::string before = control("status");
  usleep(200000);
  std::string paused = control("status");
  auto sent = [](const std::string& status) { return std::atol(status.c_str() + status.find("\"packetsSent\":") + 14); };
  EXPECT_EQ(sent(before), sent(paused));
  EXPECT_TRUE(contains(paused, "\"paused\":true"));
  EXPECT_EQ(control("resume"), "ok {}");
  usleep(200000);
  EXPECT_GT(sent(control("status")), sent(paused));
  EXPECT_TRUE(contains(control("rate 4000000"), "\"rate\":4000000"));
  EXPECT_TRUE(contains(control("rate pcr"), "\"rate\":"));
  EXPECT_EQ(control("rate fast"), "error rate takes bits per second, or pcr for a stream that has a PCR");
}

// The first word of every command the help answer lists: ok {"commands":["a ...","b ..."]}.
std::set<std::string> helpCommands(const std::string& answer) {
  std::set<std::string> names;
  const std::string open = "\"commands\":[\"";
  const std::size_t start = answer.find(open);
  const std::size_t end = answer.find("\"]", start);
  if (start == std::string::npos || end == std::string::npos) return names;
  const std::string list = answer.substr(start + open.size(), end - start - open.size());
  for (std::size_t at = 0; at <= list.size();) {
    const std::size_t next = std::min(list.find("\",\"", at), list.size());
    const std::string usage = list.substr(at, next - at);
    names.insert(usage.substr(0, usage.find(' ')));
    at = next + 3;
  }
  return names;
}

// The first word of every code span in the first column of HACKING.md's command table.
std::set<std::string> readmeCommands() {
  const char* source = std::getenv("KV_SOURCE_DIR");
  std::ifstream in(std::string(source != nullptr ? source : "../../..") + "/HACKING.md");
  EXPECT_TRUE(in.good());
  std::set<std::string> names;
  bool inSection = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("## ", 0) == 0) inSection = line == "## Stand-in box (tools/boxsim)";
    if (!inSection || line.rfind("| `", 0) != 0) continue;
    const std::string cell = line.substr(2, line.find(" | ", 2) - 2);
    for (std::size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', cell.find('`', open + 1) + 1)) {
      const std::size_t close = cell.find('`', open + 1);
      const std::string span = cell.substr(open + 1, close - open - 1);
      names.insert(span.substr(0, span.find(' ')));
      if (close == std::string::npos) break;
    }
  }
  return names;
}

TEST_F(StreamTest, HackingNamesEveryCommandThatHelpLists) {
  startBox(makeTestStream(), {"--rate", "2000000"});
  const std::set<std::string> listed = helpCommands(control("help"));
  EXPECT_TRUE(listed.count("zap") == 1 && listed.count("help") == 1) << control("help");
  EXPECT_EQ(readmeCommands(), listed);
  for (const std::string& name : listed) EXPECT_NE(control(name + " x y"), "error unknown command") << name;
}

}  // namespace
}  // namespace boxtest
