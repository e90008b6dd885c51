// Faults and attacks from around the program: a log path that is no file, URL keys a guest
// may send, a DVR device that fails, a client too slow for the stream, a CA daemon that sends
// garbage. Each row starts the real program as a super-server would and checks what was
// sent, the exit status, the log lines and their bound, the bytes the client received (whole
// packets only) and the processor time the process used (no spin).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "common/hex_match.h"
#include "common/random_bytes.h"
#include "config/unix_socket.h"
#include "e2e/harness.h"
#include "e2e/live_box.h"
#include "e2e/ts_view.h"

namespace kvtest {
namespace {

// A process that spins uses a core for as long as it lives; one that waits uses next to none.
constexpr double kMaxCpuSeconds = 3.0;

enum class EndedBy { program, client };

// The end of a live run: the program ends with status 0 without having spun, and the client
// received packets each in its place, whole ones only when the program ended the stream (a
// client that stops reading may stop within a packet).
void expectOrderlyEnd(LiveRun& run, EndedBy endedBy) {
  double cpuSeconds = 0;
  EXPECT_EQ(run.endClient(&cpuSeconds), 0);
  EXPECT_LT(cpuSeconds, kMaxCpuSeconds);
  bool aligned = false;
  const std::string body = streamBody(run.received);
  packetsOf(body, &aligned);
  EXPECT_TRUE(aligned);
  if (endedBy == EndedBy::program) {
    EXPECT_EQ(body.size() % 188, 0u);
  }
}

// The test's standard error goes to a file while the object lives, so that a program started
// meanwhile writes its own there.
// (`socket` when given takes the file's place).
class StandardErrorCapture {
 public:
  explicit StandardErrorCapture(const std::string& path, int socket = -1) {
    saved_ = dup(2);
    const int fd = socket >= 0 ? socket : open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    dup2(fd, 2);
    if (fd != socket) close(fd);
  }
  ~StandardErrorCapture() {
    dup2(saved_, 2);
    close(saved_);
  }
  StandardErrorCapture(const StandardErrorCapture&) = delete;
  StandardErrorCapture& operator=(const StandardErrorCapture&) = delete;

 private:
  int saved_ = -1;
};

// Processor time (user and system) a running process has used so far, in seconds.
double cpuSecondsOf(pid_t pid) {
  const std::string stat = commandOutput("cat /proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  unsigned long user = 0;
  unsigned long system = 0;
  // Fields 14 and 15 (utime, stime), counted from the state after the command's ')'.
  if (std::sscanf(stat.c_str() + end + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) != 2) {
    return -1;
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// What may not be the log is neither written nor waited for, and the stream goes on without a
// log: a FIFO would hold the process in its open, and a link or another user's file would let a
// local user have root append a request line to any file (a link to /etc/ld.so.preload).
TEST(Faults, ALogPathThatMayNotBeTheLogIsNotWrittenAndTheStreamGoesOn) {
  struct Case {
    const char* name;
    const char* prepare;  // shell commands in the root; "target" is what a link points to
    const char* logName;  // in the root; nullptr: /dev/null
    const char* refusal;  // standard error's reason; nullptr: the log is used
    const char* untouched = nullptr;  // a file in the root that stays as it was
    bool readerHoldsIt = false;
    bool standardErrorIsASocket = false;  // as under inetd, where it is the client's connection
  };
  const char* const notAFile = "is not a regular file or a character device";
  const Case cases[] = {
      {"a FIFO nobody reads", "mkfifo log.fifo", "/log.fifo", notAFile},
      {"a FIFO a reader holds open", "mkfifo log.fifo", "/log.fifo", notAFile, nullptr, true},
      {"a directory", "mkdir logdir", "/logdir", notAFile},
      {"/dev/null", "true", nullptr, nullptr},
      {"a link to root's file", "echo target > target && ln -s target log.link", "/log.link", "is a symbolic link",
       "/target"},
      {"a link to a file that is not there", "ln -s target log.link", "/log.link", "is a symbolic link", "/target"},
      {"a second link of root's file", "echo target > target && ln target log.hard", "/log.hard",
       "has more than one link", "/target"},
      {"another user's file", "echo target > log.other && chown 65534 log.other", "/log.other",
       "belongs to another user", "/log.other"},
      {"a link, standard error the client's", "echo target > target && ln -s target log.link", "/log.link",
       "is a symbolic link", "/target", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    ASSERT_EQ(std::system(("cd " + root.path + " && " + c.prepare).c_str()), 0);
    const std::string logPath = c.logName != nullptr ? root.path + c.logName : "/dev/null";
    const int reader = c.readerHoldsIt ? open(logPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    root.writeConfig("logfile = " + logPath + "\n");
    const std::string recording = randomBytes(50000, 7);
    root.writeFile("/rec.ts", recording);
    const std::string untouched = c.untouched != nullptr ? root.readFile(c.untouched) : "";

    int standardError[2] = {-1, -1};
    if (c.standardErrorIsASocket) {
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, standardError), 0);
    }
    Started started;
    {
      StandardErrorCapture capture(root.path + "/stderr", standardError[0]);
      started = startProgram(root, {"-tsfile"});
    }
    sendAll(started.client, "GET /rec.ts HTTP/1.1\r\n\r\n");
    const std::string received = receiveAll(started.client, 20);
    close(started.client);
    double cpuSeconds = 0;
    EXPECT_EQ(waitExit(started.pid, 20, &cpuSeconds), 0);
    EXPECT_LT(cpuSeconds, kMaxCpuSeconds);
    EXPECT_TRUE(received == kFileStreamAnswer + recording) << received.size() << " bytes";
    const std::string refusal =
        c.refusal != nullptr ? "log file " + logPath + " " + c.refusal + ", running without a log\n" : "";
    if (c.standardErrorIsASocket) {
      close(standardError[0]);
      EXPECT_EQ(receiveAll(standardError[1], 1), "") << "nothing goes to the client before the answer";
      close(standardError[1]);
    } else {
      EXPECT_EQ(root.readFile("/stderr"), refusal);
    }
    if (c.untouched != nullptr) {
      EXPECT_EQ(root.readFile(c.untouched), untouched) << c.untouched << " was written";
    }
    if (reader >= 0) {
      char byte = 0;
      EXPECT_LE(read(reader, &byte, 1), 0) << "nothing written into the FIFO";
      close(reader);
    }
  }
}

TEST(Faults, UrlPidsThatAreNoPidsOrThePatsAreRefusedAndThePmtStaysValid) {
  LiveRun run("", {}, "/vpid=0x10000&pmt=0&apid=0&apid=-1&apid=0x1fff");
  ASSERT_TRUE(run.box->ready());
  run.receiveFor(3);
  double cpuSeconds = 0;
  EXPECT_EQ(run.endClient(&cpuSeconds), 0);
  EXPECT_LT(cpuSeconds, kMaxCpuSeconds);

  const std::vector<std::string> lines = run.root.logMessages();
  for (const char* refusal : {"extra pid 10000 of kind 2 ignored, not a PID (0..1fff)",
                              "extra pid 0 of kind 0 ignored, the PAT on PID 0 is generated here",
                              "extra pid 0 of kind 4 ignored, the PAT on PID 0 is generated here",
                              "extra pid ffffffff of kind 4 ignored, not a PID (0..1fff)"}) {
    EXPECT_EQ(countStartingWith(lines, refusal), 1) << refusal << "\n" << run.root.log();
  }
  EXPECT_EQ(countStartingWith(lines, "demuxentry inited 1fff of type 1"), 1) << "the highest PID is one";
  EXPECT_EQ(countStartingWith(lines, "demuxentry inited 0 "), 0);
  for (const std::string& record : run.box->records()) {
    EXPECT_EQ(record.find("\"pid\":0,"), std::string::npos) << record;
    EXPECT_EQ(record.find("\"pid\":65536"), std::string::npos) << record;
  }

  bool aligned = false;
  const std::string body = streamBody(run.received);
  const std::vector<TsView> packets = packetsOf(body, &aligned);
  ASSERT_TRUE(aligned);
  ASSERT_GT(packets.size(), 100u) << run.root.log();
  int pmts = 0;
  for (const TsView& p : packets) {
    if (p.pid == 0) {
      EXPECT_EQ(patOf(p).pmtPid, kAlpha.pmtPid) << "only generated PATs on PID 0";
    }
    if (p.pid == kAlpha.pmtPid && p.unitStart) {
      ++pmts;
      const std::span<const std::uint8_t> section = sectionStartIn(p);
      ASSERT_FALSE(section.empty());
      EXPECT_EQ(section[0], 0x02) << "a PMT section (table_id 2) on the PMT's PID";
    }
  }
  EXPECT_GT(pmts, 0);
}

// The DVR fails for good: the stream ends by itself, with the error named a bounded number of
// times, and the process does not spin meanwhile.
TEST(Faults, ADvrThatKeepsFailingEndsTheStreamWithItsError) {
  struct Case {
    const char* fault;
    const char* line;
  };
  const Case cases[] = {
      {"io", "dvr read failed: Input/output error"},
      {"nodev", "dvr read failed: No such device"},
      {"end", "dvr read failed: no data, the device is at its end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    LiveRun run("");
    ASSERT_TRUE(run.box->ready());
    run.received += receiveAtLeast(run.program.client, 200000, 15);
    ASSERT_EQ(run.box->control(std::string("dvr-fail ") + c.fault).rfind("ok", 0), 0u);
    run.received += receiveAll(run.program.client, 10);  // until the program closes the connection
    expectOrderlyEnd(run, EndedBy::program);
    const std::vector<std::string> lines = run.root.logMessages();
    EXPECT_EQ(countStartingWith(lines, c.line), 5) << run.root.log();
    EXPECT_EQ(countStartingWith(lines, "dvr read failed 5 times in a row => exit"), 1);
    EXPECT_EQ(countStartingWith(lines, "EXIT"), 1);
    EXPECT_EQ(countStartingWith(lines, "sighandler"), 0) << "ended by itself, not by the client";
  }
}

// Faults the device reports for a passing condition: the stream goes on, and a descriptor that
// is readable without data is not read pass after pass.
TEST(Faults, APassingDvrFaultNeitherEndsTheStreamNorSpins) {
  LiveRun run("");
  ASSERT_TRUE(run.box->ready());
  run.received += receiveAtLeast(run.program.client, 200000, 15);
  ASSERT_EQ(run.box->control("dvr-fail io 2").rfind("ok", 0), 0u);
  run.receiveFor(1);
  ASSERT_EQ(run.box->control("dvr-fail again").rfind("ok", 0), 0u);
  run.receiveFor(0.5);
  const double cpuBefore = cpuSecondsOf(run.program.pid);
  run.receiveFor(3);
  const double cpuDuring = cpuSecondsOf(run.program.pid) - cpuBefore;
  EXPECT_LT(cpuDuring, 0.5) << "3 s of a descriptor readable without data";
  ASSERT_EQ(run.box->control("dvr-fail off").rfind("ok", 0), 0u);
  const std::size_t before = run.received.size();
  run.received += receiveAtLeast(run.program.client, 200000, 10);
  EXPECT_GE(run.received.size() - before, 200000u) << "the stream goes on";
  expectOrderlyEnd(run, EndedBy::client);
  const std::vector<std::string> lines = run.root.logMessages();
  EXPECT_EQ(countStartingWith(lines, "dvr read failed: Input/output error"), 2) << run.root.log();
  EXPECT_EQ(countStartingWith(lines, "dvr read failed 5 times"), 0);
}

// A client too slow for the stream: the ring overflows again and again, and zaps empty it,
// while the client is in the middle of a packet; it must still only receive whole packets.
TEST(Faults, ASlowClientOnlyEverReceivesWholePackets) {
  // One service of a 30 Mbit/s broadcast is about 750 kB/s.
  LiveRun run("buffersize = 100000\ndelayafterzap = 100000\n", {"--rate", "30000000"});
  ASSERT_TRUE(run.box->ready());
  run.received += receiveAtLeast(run.program.client, 1000, 15);
  // About 140 kB/s, in reads of odd sizes.
  std::vector<char> chunk(7001);
  for (int i = 0; i < 160; ++i) {
    const ssize_t n = recv(run.program.client, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n > 0) run.received.append(chunk.data(), static_cast<std::size_t>(n));
    if (i % 50 == 25) run.box->control("zap next");
    usleep(50000);
  }
  double cpuSeconds = 0;
  EXPECT_EQ(run.endClient(&cpuSeconds), 0);
  EXPECT_LT(cpuSeconds, kMaxCpuSeconds);
  const std::vector<std::string> lines = run.root.logMessages();
  EXPECT_GE(countStartingWith(lines, "buffer overflow"), 3) << run.root.log();
  EXPECT_EQ(countStartingWith(lines, "zap detected"), 4);
  bool aligned = false;
  const std::string body = streamBody(run.received);
  const std::vector<TsView> packets = packetsOf(body, &aligned);
  EXPECT_GT(packets.size(), 4000u);
  EXPECT_TRUE(aligned) << "a torn packet after an overflow or a zap";
}

// One request of thousands of keys: the request line is logged once, each kind of line about
// its keys a few times, then one line with the count.
TEST(Faults, AUrlOfThousandsOfKeysCostsABoundedLog) {
  std::string url = "/";
  for (int i = 0; i < 13400; ++i) url += "apid=1&";
  url += "vpid=0x10000&";
  LiveRun run("", {}, url);
  ASSERT_TRUE(run.box->ready());
  run.receiveFor(3);
  expectOrderlyEnd(run, EndedBy::client);
  const std::vector<std::string> lines = run.root.logMessages();
  EXPECT_EQ(countStartingWith(lines, "match "), 16);
  EXPECT_EQ(countStartingWith(lines, "13385 more \"match\" lines not logged"), 1) << run.root.log().substr(0, 3000);
  EXPECT_EQ(countStartingWith(lines, "extra pid 1 of kind 4 ignored, no more than 32 extra pids"), 8);
  EXPECT_EQ(countStartingWith(lines, "13361 more \"extra pid ... ignored\" lines not logged"), 1);
  EXPECT_EQ(countStartingWith(lines, "demuxentry 1 of type 1 skipped, all 32 demux entries in use"), 4);
  // The request line itself (94 kB) and a stream's worth of lines, no more.
  EXPECT_LT(run.root.log().size(), url.size() + 30000);
}

// The PMT PID that the last PAT in `received` points at; -1 without a PAT.
int lastPatPmtPid(const std::string& received) {
  int pmtPid = -1;
  const std::string body = streamBody(received);
  for (const TsView& p : packetsOf(body)) {
    if (p.pid == 0) pmtPid = patOf(p).pmtPid;
  }
  return pmtPid;
}

// What a row expects of the log: between `least` and `most` lines that begin with `text`
// (or, `anywhere`, contain it).
struct LogBound {
  const char* text;
  int least;
  int most;
  bool anywhere = false;
};

int countLines(const std::vector<std::string>& lines, const LogBound& bound) {
  if (!bound.anywhere) return countStartingWith(lines, bound.text);
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& line) { return line.find(bound.text) != std::string::npos; }));
}

// What the CA daemon sends while the stream runs: garbage, broken messages and a message without
// a PMT PID (the log about them stays bounded, and the next valid zap is taken), or a zap whose
// message comes in pieces over seconds (taken once whole). Either way the stream flows meanwhile,
// the service stays until the valid zap is whole, and that zap is taken.
TEST(Faults, WhatTheCaDaemonSendsNeitherStopsTheStreamNorLosesTheNextZap) {
  std::string garbage = randomBytes(4000, 11);
  for (char& byte : garbage) {
    if (static_cast<unsigned char>(byte) == 0x9F) byte = 0x47;
  }
  struct Case {
    const char* name;
    std::vector<std::string> commands;  // sent in each round, 0.1 s apart
    int rounds;
    bool zapAfter;  // the valid zap follows the rounds (otherwise it is among the commands)
    std::vector<LogBound> log;
    std::size_t logSizeBelow;
  };
  const Case cases[] = {
      {"garbage and broken messages",
       {"ca-send " + hexOf(garbage),
        "ca-send 9f803280",  // a long form without length bytes
        "ca-send 9f8032830fffff" + hexOf(std::string(4000, 'G')),  // a message of a megabyte, begun
        "ca-send 9f803216030001c1f00101" "02e101f000" "03e102f000" "03e103f000",  // Alpha without a 0x84
        "ca-send 9f80321a030001c1f00501840200" "00" "02e101f000" "03e102f000" "03e103f000"},  // PMT PID 0
       20,
       true,
       {{"capmt", 0, 30},
        {"data from capmt", 0, 7},
        {"capmt message without a PMT PID (no 0x84 descriptor), ignored", 1, 1000},
        // What was left out is counted, in one line per kind, when the zap comes.
        {" lines not logged", 1, 1000, true}},
       60000},
      {"a zap whose message trickles in", {"ca-style split=2,5,9,20 gap=600", "zap Bravo"}, 1, false, {{"capmt", 0, 0}},
       static_cast<std::size_t>(-1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LiveRun run("");
    ASSERT_TRUE(run.box->ready());
    run.receive(100000, 15);
    const std::size_t before = run.received.size();
    for (int round = 0; round < c.rounds; ++round) {
      for (const std::string& command : c.commands) ASSERT_EQ(run.box->control(command).rfind("ok", 0), 0u) << command;
      run.receiveFor(0.1);
    }
    if (!c.zapAfter) run.receiveFor(1.9);
    EXPECT_GT(run.received.size() - before, 50000u) << "the stream flowed meanwhile";
    EXPECT_EQ(lastPatPmtPid(run.received), kAlpha.pmtPid) << "no PAT before a whole message naming a PMT PID";
    if (c.zapAfter) {
      ASSERT_EQ(run.box->control("zap Bravo").rfind("ok", 0), 0u);
    }
    run.receiveFor(3);
    EXPECT_EQ(lastPatPmtPid(run.received), kBravo.pmtPid) << run.root.log().substr(0, 4000);

    expectOrderlyEnd(run, EndedBy::client);
    const std::vector<std::string> lines = run.root.logMessages();
    EXPECT_EQ(countStartingWith(lines, "zap detected"), 2);
    for (const LogBound& bound : c.log) {
      const int count = countLines(lines, bound);
      EXPECT_GE(count, bound.least) << bound.text << "\n" << run.root.log().substr(0, 4000);
      EXPECT_LE(count, bound.most) << bound.text << "\n" << run.root.log().substr(0, 4000);
    }
    EXPECT_LT(run.root.log().size(), c.logSizeBelow);
  }
}

// The CA daemon closing its socket ends the stream by itself, with a line saying why; after the
// loop's end each open filter is closed, the last opened first.
TEST(Faults, TheCaDaemonClosingEndsTheStreamWithALineAndClosesEveryFilter) {
  LiveRun run("");
  ASSERT_TRUE(run.box->ready());
  run.receive(50000, 15);
  ASSERT_EQ(run.box->control("ca-close").rfind("ok", 0), 0u);
  run.received += receiveAll(run.program.client, 10);  // until the program closes the connection
  expectOrderlyEnd(run, EndedBy::program);
  const std::vector<std::string> lines = run.root.logMessages();
  EXPECT_EQ(countStartingWith(lines, "capmt connection closed by the CA daemon => exit"), 1) << run.root.log();
  EXPECT_EQ(countStartingWith(lines, "EXIT"), 1);
  EXPECT_EQ(countStartingWith(lines, "sighandler"), 0) << "ended by itself, not by the client";
  const auto exit = std::find(lines.begin(), lines.end(), "EXIT");
  ASSERT_NE(exit, lines.end()) << run.root.log();
  std::vector<int> closed;
  for (auto line = exit; line != lines.end(); ++line) {
    if (line->starts_with("close pes fd ")) closed.push_back(std::stoi(line->substr(13)));
  }
  EXPECT_EQ(closed.size(), 4u) << run.root.log();
  EXPECT_TRUE(std::is_sorted(closed.rbegin(), closed.rend())) << run.root.log();
}

// A local user who binds the CA daemon's socket path while the daemon is down would announce
// any service to every stream: a socket that another user listens on is refused with a line,
// at every attempt, and nothing is streamed from it.
TEST(Faults, ACaSocketAnotherUserListensOnIsRefusedWithALine) {
  if (geteuid() != 0) GTEST_SKIP() << "listening as another user needs root";
  constexpr uid_t kNobody = 65534;
  TempRoot root;
  root.writeConfig();
  LiveBox box(root, {"--ca-socket", root.path + "/tmp/daemon.socket"});
  ASSERT_TRUE(box.ready());
  // The stranger's socket: its owner is whoever listens on it.
  const std::string path = root.path + "/tmp/.listen.camd.socket";
  const int stranger = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(kv::bindUnix(stranger, path), 0);
  ASSERT_EQ(seteuid(kNobody), 0);
  const int listening = listen(stranger, 8);
  ASSERT_EQ(seteuid(0), 0);
  ASSERT_EQ(listening, 0);

  Started started = startProgram(root, {"-ts"}, static_cast<uid_t>(-1), box.programEnvironment());
  sendAll(started.client, "GET / HTTP/1.1\r\n\r\n");
  const std::string received = receiveAll(started.client, 30);
  close(started.client);
  double cpuSeconds = 0;
  EXPECT_NE(waitExit(started.pid, 30, &cpuSeconds), 0);
  EXPECT_LT(cpuSeconds, kMaxCpuSeconds);
  close(stranger);
  EXPECT_TRUE(streamBody(received).empty()) << received.size() << " bytes received";
  const std::vector<std::string> lines = root.logMessagesOf(started.pid);
  const std::string refusal = "capmt socket " + path + " refused: served by uid 65534, neither root nor this user";
  EXPECT_GE(countStartingWith(lines, refusal), 1) << root.log();
  EXPECT_EQ(countStartingWith(lines, refusal), countStartingWith(lines, "connecting to capmt")) << "every attempt refused";
  EXPECT_EQ(countStartingWith(lines, "data from capmt"), 0);
  EXPECT_EQ(countStartingWith(lines, "timeout on waitforcapmt"), 0) << "never waited for its messages";
}

// A demux device out of filters: the filter it refuses is named (its PID in decimal, the one
// line that gives a PID so), and the stream goes on with the others.
TEST(Faults, AFilterTheDeviceRefusesIsNamedAndTheStreamGoesOnWithoutIt) {
  LiveRun run("", {"--max-filters", "3"});
  ASSERT_TRUE(run.box->ready());
  run.received += receiveAtLeast(run.program.client, 200000, 15);
  double cpuSeconds = 0;
  EXPECT_EQ(run.endClient(&cpuSeconds), 0);
  EXPECT_LT(cpuSeconds, kMaxCpuSeconds);
  const std::vector<std::string> lines = run.root.logMessages();
  EXPECT_EQ(countStartingWith(lines, "open pes pid 259 failed (-1) Too many open files"), 1) << run.root.log();
  bool aligned = false;
  const std::string body = streamBody(run.received);
  std::set<int> pids;
  for (const TsView& p : packetsOf(body, &aligned)) pids.insert(p.pid);
  EXPECT_TRUE(aligned);
  EXPECT_EQ(pids, (std::set<int>{0, kAlpha.pmtPid, kAlpha.videoPid, kAlpha.englishPid}));
}

// Every signal whose default would end the process without a word ends it in order instead,
// with a line naming it. In the request wait, where the handlers are already those of the whole
// run, each of them ends the process at once (no wait on a client that sends nothing). While
// streaming, where the same handler runs, the client gets whole packets and an orderly close,
// not a reset, although it sent more than its request.
TEST(Faults, EachEndingSignalEndsTheProcessWithALineNamingIt) {
  struct Case {
    int number;
    const char* line;
  };
  const Case cases[] = {
      {SIGHUP, "caught SIGHUP, hangup"}, {SIGINT, "caught SIGINT, interrupted"}, {SIGUSR1, "caught SIGUSR1"},
      {SIGUSR2, "caught SIGUSR2"},       {SIGTERM, "caught SIGTERM, told to stop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TempRoot root;
    root.writeConfig();
    const Started waiting = startProgram(root, {"-ts"});
    sendAll(waiting.client, "GET /");
    usleep(300000);
    kill(waiting.pid, c.number);
    EXPECT_EQ(receiveAll(waiting.client, 20), "HTTP/1.1 503 Service Unavailable\r\nServer: kalvinter 1.1 (ts)\r\n\r\n");
    EXPECT_EQ(waitExit(waiting.pid, 10), 1);
    close(waiting.client);
    const std::vector<std::string> lines = root.logMessagesOf(waiting.pid);
    EXPECT_EQ(countStartingWith(lines, c.line), 1) << root.log();
    EXPECT_EQ(countStartingWith(lines, "no complete request line"), 0) << "ended by the deadline, not the signal";
  }

  LiveRun run("");
  ASSERT_TRUE(run.box->ready());
  run.receive(100000, 15);
  sendAll(run.program.client, std::string(3000, 'x'));
  kill(run.program.pid, SIGHUP);
  bool closedCleanly = false;
  run.received += receiveAll(run.program.client, 10, &closedCleanly);
  EXPECT_TRUE(closedCleanly) << "a reset instead of the stream's end";
  expectOrderlyEnd(run, EndedBy::program);
  const std::vector<std::string> lines = run.root.logMessages();
  EXPECT_EQ(countStartingWith(lines, "caught SIGHUP, hangup"), 1) << run.root.log();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "sighandler");
}

// A ring the memory cannot hold: the process ends at once with a line giving the size asked
// for, before it reads the request or touches a device.
TEST(Faults, ARingTheMemoryCannotHoldEndsTheProcessWithALine) {
  TempRoot root;
  root.writeConfig("buffersize = 1000000000\n");
  // A sanitized program reserves far more address space than it uses, so there its allocator
  // is told the limit instead; each build ignores the other's setting.
  const std::vector<std::string> environment = {sanitizerOptions(":allocator_may_return_null=1:max_allocation_size_mb=256")};
#if defined(__SANITIZE_ADDRESS__)
  const Started started = startProgram(root, {"-ts"}, static_cast<uid_t>(-1), environment);
#else
  rlimit saved{};
  getrlimit(RLIMIT_AS, &saved);
  const rlimit limited{256UL << 20, saved.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
  const Started started = startProgram(root, {"-ts"}, static_cast<uid_t>(-1), environment);
  setrlimit(RLIMIT_AS, &saved);
#endif
  EXPECT_EQ(waitExit(started.pid, 10), 1);
  close(started.client);
  const std::vector<std::string> lines = root.logMessagesOf(started.pid);
  EXPECT_EQ(countStartingWith(lines, "cannot allocate the ring of 1000000000 bytes"), 1) << root.log();
  EXPECT_EQ(countStartingWith(lines, "request"), 0);
}

}  // namespace
}  // namespace kvtest
