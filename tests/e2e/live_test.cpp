// Live mode as a client sees it: the program started by a super-server of our own against the
// stand-in box, its stream read over TCP and checked packet by packet, the box's record of the
// device requests, and the log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/live_box.h"
#include "e2e/ts_view.h"
#include "psi/crc32.h"
#include "psi/ts_reader.h"
#include "service/demux_entry.h"

namespace kvtest {
namespace {

// Config text that the zap tests put first in their LiveRun config, so that delayafterzap is set
// from it and not from the default; the test with an empty config expects the after-zap wait to
// last at least a second.
constexpr const char* kFastZaps = "delayafterzap = 100000\n";

// Keeps the packets on one PID in stream order; each copy keeps its index, so positions in the
// whole capture can still be compared after filtering.
std::vector<TsView> onPid(const std::vector<TsView>& packets, int pid) {
  std::vector<TsView> selected;
  for (const TsView& p : packets) {
    if (p.pid == pid) selected.push_back(p);
  }
  return selected;
}

// Builds the exact fragment the box writes for a request code, in lowercase hex without padding;
// the widest unsigned long needs 30 characters and the NUL, so 32 bytes are enough.
std::string hexRequest(unsigned long request) {
  char text[32];
  std::snprintf(text, sizeof text, "\"request\":\"0x%lx\"", request);
  return text;
}

// True only when one single record contains every part somewhere, in any order; parts spread over
// different records do not count, and no records always gives false.
bool hasRecord(const std::vector<std::string>& records, std::initializer_list<std::string> parts) {
  return std::any_of(records.begin(), records.end(), [&](const std::string& line) {
    return std::all_of(parts.begin(), parts.end(), [&](const std::string& part) { return line.find(part) != std::string::npos; });
  });
}

TEST(Live, FirstZapGivesFourPatsThePmtAFifthPatThenTheStream) {
  LiveRun run("");
  ASSERT_TRUE(run.box->ready());
  // Reads at least 100000 bytes of stream, with the second argument bounding the wait, so the
  // zap's PSI and a good run of stream packets are both captured.
  run.receive(100000, 15);
  bool aligned = false;
  // Splits the body into 188-byte packets; aligned turns false if any packet lacks the sync byte,
  // and the checks below rely on that alignment.
  const std::vector<TsView> packets = run.packets(&aligned);
  ASSERT_TRUE(aligned) << "every packet starts with the sync byte";
  ASSERT_GT(packets.size(), 20u) << run.root.log();

  // The zap's first four packets are PATs whose counters start at 0 and rise by one, all version 1
  // and all naming Alpha.
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(packets[i].pid, 0);
    EXPECT_EQ(packets[i].counter, i);
    const PatView pat = patOf(packets[i]);
    EXPECT_EQ(pat.version, 1);
    EXPECT_EQ(pat.programNumber, kAlpha.programNumber);
    EXPECT_EQ(pat.pmtPid, kAlpha.pmtPid);
  }
  // The fifth packet is the PMT, starting a section with counter 0 because its filter has just
  // been opened.
  ASSERT_EQ(packets[4].pid, kAlpha.pmtPid);
  EXPECT_TRUE(packets[4].unitStart);
  EXPECT_EQ(packets[4].counter, 0);
  EXPECT_EQ(pmtStreamPids(packets[4]), (std::vector<int>{kAlpha.videoPid, kAlpha.englishPid, kAlpha.germanPid}));
  // The fifth PAT comes right after the PMT and carries counter 4, so the PAT counter runs on
  // across the PMT.
  ASSERT_EQ(packets[5].pid, 0);
  EXPECT_EQ(packets[5].counter, 4);
  std::set<int> streamPids;
  // From the seventh packet on, only the three elementary PIDs may appear: no further PAT or PMT
  // is sent without psiinterval.
  for (std::size_t i = 6; i < packets.size(); ++i) streamPids.insert(packets[i].pid);
  EXPECT_EQ(streamPids, (std::set<int>{kAlpha.videoPid, kAlpha.englishPid, kAlpha.germanPid}));
  EXPECT_EQ(continuityBreaks(packets), std::vector<std::string>{});

  // The client is ended before the box's records are read, so the records include the requests
  // made at shutdown, such as the stop checked below.
  EXPECT_EQ(run.endClient(), 0);
  const std::vector<std::string> records = run.box->records();
  // 4096 is Alpha's PMT PID, the 1000 the log prints in hex; a section filter on it must have been
  // set and must have succeeded.
  EXPECT_TRUE(hasRecord(records, {hexRequest(kv::kDmxSetSectionFilter), "\"pid\":4096", "\"mask\":\"00000000000000000000000000000000\"",
                                  "\"timeout\":0,\"flags\":0", "\"result\":0"}));
  EXPECT_TRUE(hasRecord(records, {hexRequest(kv::kDmxStart), "\"result\":0"}));
  // 188000 bytes is room for 1000 packets of 188 bytes.
  EXPECT_TRUE(hasRecord(records, {hexRequest(kv::kDmxSetBufferSize), "\"value\":188000", "\"result\":0"}));
  // Each elementary PID needs its own PES filter with the same input, output, type and flags; the
  // message names the PID that lacks one.
  for (int pid : {kAlpha.videoPid, kAlpha.englishPid, kAlpha.germanPid}) {
    EXPECT_TRUE(hasRecord(records, {hexRequest(kv::kDmxSetPesFilter), "\"pid\":" + std::to_string(pid),
                                    "\"input\":0,\"output\":2,\"pesType\":5,\"flags\":4", "\"result\":0"}))
        << "PES filter for " << pid;
  }
  EXPECT_TRUE(hasRecord(records, {hexRequest(kv::kDmxStop)})) << "filters are stopped at the end";
  // One shutdown through the signal handler, not zero and not two.
  EXPECT_EQ(run.countLogged("sighandler"), 1);
}

// At 200 kbit/s for the whole multiplex a service brings 20000 bytes in about four seconds; the
// new service's PAT and PMT do not wait for them.
TEST(Live, TheNewServicesPsiGoesOutAtOnceAtALowRate) {
  // At this rate, stream data comes slowly enough that a PMT held back behind the stream would
  // miss the two-second window below.
  LiveRun run(kFastZaps, {"--rate", "200000"});
  ASSERT_TRUE(run.box->ready());
  // Six packets are enough for the first zap's four PATs, its PMT and its fifth PAT.
  run.receive(6 * 188, 10);
  // A reply starting with "ok" means the box accepted the zap.
  ASSERT_EQ(run.box->control("zap Bravo").rfind("ok", 0), 0u);
  run.receiveFor(2);
  bool aligned = false;
  const std::vector<TsView> packets = run.packets(&aligned);
  ASSERT_TRUE(aligned);
  const std::vector<TsView> alpha = onPid(packets, kAlpha.pmtPid);
  const std::vector<TsView> bravo = onPid(packets, kBravo.pmtPid);
  EXPECT_FALSE(alpha.empty()) << "the first service's PMT came at once" << run.root.log();
  EXPECT_FALSE(bravo.empty()) << "and so did the next one's" << run.root.log();
  std::vector<TsView> pats = onPid(packets, 0);
  // Ten PATs are five per zap, one zap for Alpha and one for Bravo; any stream-time PAT would
  // raise the count.
  ASSERT_EQ(pats.size(), 10u);
  // The last PAT is the fifth one of Bravo's zap, and it must come after Bravo's PMT.
  EXPECT_GT(pats.back().index, bravo.front().index) << "the extra PAT after the PMT";
}

TEST(Live, EveryZapRaisesThePatVersionByOneAndTheCountersRunOn) {
  LiveRun run(kFastZaps);
  ASSERT_TRUE(run.box->ready());
  // 30000 bytes are more than the first zap's PSI, so the stream has begun before the first
  // control zap.
  run.receive(30000, 15);
  ASSERT_NE(run.box->control("zap Bravo").rfind("ok", 0), std::string::npos);
  run.receiveFor(2.5);
  ASSERT_NE(run.box->control("zap Bravo").rfind("ok", 0), std::string::npos) << "the same service again";
  run.receiveFor(2.5);

  bool aligned = false;
  const std::vector<TsView> packets = run.packets(&aligned);
  ASSERT_TRUE(aligned);
  std::vector<PatView> pats;
  std::vector<int> counters;
  for (const TsView& p : onPid(packets, 0)) {
    pats.push_back(patOf(p));
    counters.push_back(p.counter);
  }
  // Three zaps (the first, Bravo, and Bravo again) give five PATs each.
  ASSERT_EQ(pats.size(), 15u) << run.root.log();
  for (std::size_t i = 0; i < pats.size(); ++i) {
    // The PAT counter is never reset by a zap: PAT i carries i mod 16, so the fifteen PATs carry 0
    // to 14.
    EXPECT_EQ(counters[i], static_cast<int>(i & 0x0F)) << "PAT " << i;
    // The version rises by one for each zap, even for the same service; for example, PAT 7 is in
    // the second zap and has version 1 + 7/5 = 2.
    EXPECT_EQ(pats[i].version, 1 + static_cast<int>(i / 5)) << "PAT " << i;
    // Only the first zap's five PATs name Alpha; both later zaps name Bravo.
    const SampleService& service = i < 5 ? kAlpha : kBravo;
    EXPECT_EQ(pats[i].programNumber, service.programNumber);
    EXPECT_EQ(pats[i].pmtPid, service.pmtPid);
  }
  // One detection for the first zap plus two for the control zaps.
  EXPECT_EQ(run.countLogged("zap detected"), 3);

  // Within each service the counters of every PID run on; the PMT's start again at 0 when its
  // filter is opened anew.
  std::vector<TsView> bravo;
  // The first version-3 PAT marks the start of the last zap; the loop breaks there so that later
  // PATs of the same version do not move it.
  std::size_t lastZapStart = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (packets[i].pid == 0 && patOf(packets[i]).version == 3) {
      lastZapStart = i;
      break;
    }
  }
  // Zero would mean no version-3 PAT was found, because the capture begins with a version-1 PAT.
  ASSERT_GT(lastZapStart, 0u);
  // The check starts from the last zap, so breaks from earlier service changes are not counted.
  EXPECT_EQ(continuityBreaks({packets.begin() + static_cast<std::ptrdiff_t>(lastZapStart), packets.end()}),
            std::vector<std::string>{});
  const std::vector<TsView> pmts = onPid({packets.begin() + static_cast<std::ptrdiff_t>(lastZapStart), packets.end()},
                                         kBravo.pmtPid);
  ASSERT_FALSE(pmts.empty());
  // Reopening the PMT filter restarts its counter, unlike the PAT's.
  EXPECT_EQ(pmts.front().counter, 0);
  std::set<int> lastPids;
  for (std::size_t i = lastZapStart; i < packets.size(); ++i) lastPids.insert(packets[i].pid);
  // After the last zap, only the PAT and Bravo's PIDs may appear, and nothing left over from
  // before.
  EXPECT_EQ(lastPids, (std::set<int>{0, kBravo.pmtPid, kBravo.videoPid, kBravo.englishPid, kBravo.germanPid}));
}

// The broadcast's PMT has version 0; the zap's bump makes its first section a new version.
TEST(Live, LangPutsThePreferredAudioFirstInThePmtUnlessUseaudiopriorityIsOff) {
  struct Case {
    const char* config;
    std::vector<int> pids;
  };
  // With useaudiopriority on, the URL's German wins over the config's English and German moves
  // ahead of English; with it off, the broadcast order stays.
  const Case cases[] = {
      {"audiochannelspriority = English\nlogreadspeed = 1\n", {kAlpha.videoPid, kAlpha.germanPid, kAlpha.englishPid}},
      {"audiochannelspriority = English\nlogreadspeed = 1\nuseaudiopriority = 0\n",
       {kAlpha.videoPid, kAlpha.englishPid, kAlpha.germanPid}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    // The third argument is appended to the request URL.
    LiveRun run(c.config, {}, "/lang=German");
    ASSERT_TRUE(run.box->ready());
    run.receive(20000, 15);
    bool aligned = false;
    const std::vector<TsView> pmts = onPid(run.packets(&aligned), kAlpha.pmtPid);
    ASSERT_FALSE(pmts.empty()) << run.root.log();
    // Only the first PMT is checked, the one built at the zap.
    EXPECT_EQ(pmtStreamPids(pmts.front()), c.pids);
    // The broadcast's version-0 PMT must have been taken up exactly once.
    EXPECT_EQ(run.countLogged("new pmt version = 0"), 1) << run.root.log();
  }
}

TEST(Live, ASmallRingGetsPatAndPmtAtTheFrontOfEveryLap) {
  constexpr int kRingSize = 100000;
  // A 100000-byte ring at a high rate is lapped many times within the capture.
  LiveRun run("buffersize = " + std::to_string(kRingSize) + "\n", {"--rate", "14000000"});
  ASSERT_TRUE(run.box->ready());
  // 1500000 bytes are about fifteen laps of the ring.
  run.receive(1500000, 20);
  bool aligned = false;
  const std::vector<TsView> packets = run.packets(&aligned);
  ASSERT_TRUE(aligned);
  ASSERT_GT(packets.size(), 6000u) << run.root.log();

  // Counters 0 to 4 belong to the zap's own five PATs. From the first PAT with counter 5 on, every
  // PAT is taken as a lap start, including those whose counter has wrapped back to 0.
  std::vector<std::size_t> lapStarts;
  for (const TsView& p : onPid(packets, 0)) {
    if (p.counter >= 5 || !lapStarts.empty()) lapStarts.push_back(p.index);
  }
  // The lap count must come within two of bytes divided by the ring size. The size check above
  // keeps this from going below 9; for example, 6001 packets give 6001*188/100000 = 11, minus 2,
  // which is 9.
  EXPECT_GE(lapStarts.size(), packets.size() * 188 / kRingSize - 2);
  for (std::size_t i = 0; i < lapStarts.size(); ++i) {
    ASSERT_LT(lapStarts[i] + 1, packets.size());
    EXPECT_EQ(packets[lapStarts[i] + 1].pid, kAlpha.pmtPid) << "the PMT follows the PAT of lap " << i;
    if (i > 0) {
      // A lap holds at most 100000/188 = 531 packets, so lap starts are never further apart than
      // that.
      EXPECT_LE(lapStarts[i] - lapStarts[i - 1], static_cast<std::size_t>(kRingSize / 188)) << "lap " << i;
    }
  }
  EXPECT_EQ(continuityBreaks(packets), std::vector<std::string>{});
  // Keeping up with the ring must not have lost data.
  EXPECT_EQ(run.countLogged("buffer overflow"), 0);
}

// Seconds of the day from a log line's "dd-mm-YYYY HH:MM:SS.uuuuuu" prefix.
double logTime(const std::string& line) {
  int hours = 0;
  int minutes = 0;
  double seconds = 0;
  // The first 11 characters are the "dd-mm-YYYY " date and its space. Fields that fail to parse
  // stay 0; for example, "12:00:01.5" gives 43201.5.
  std::sscanf(line.c_str() + 11, "%d:%d:%lf", &hours, &minutes, &seconds);
  return hours * 3600 + minutes * 60 + seconds;
}

// Walks the log line by line; a line counts only when everything after its first tab equals the
// message exactly. A last line without a newline is handled too, and the times come back in log
// order.
std::vector<double> timesOf(const std::string& log, const std::string& message) {
  std::vector<double> times;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos && line.substr(tab + 1) == message) times.push_back(logTime(line));
    start = end + 1;
  }
  return times;
}

TEST(Live, WithoutAPmtSectionStreamingStartsAfterTheWait) {
  LiveRun run(kFastZaps);
  ASSERT_TRUE(run.box->ready());
  run.receive(20000, 15);
  // Alpha's streams under a PMT PID that the broadcast does not carry.
  const std::string message = "9f80321a030001c1f00501840213f002e101f00003e102f00003e103f000";
  // The message leads to a second zap, which the log checks below count.
  ASSERT_EQ(run.box->control("ca-send " + message).rfind("ok", 0), 0u);
  run.receiveFor(5);
  const std::string log = run.root.log();
  const std::vector<double> waits = timesOf(log, "setState st_waitafterzap => st_waitforpmt");
  const std::vector<double> starts = timesOf(log, "setState st_waitforpmt => st_startstreaming");
  ASSERT_EQ(waits.size(), 2u) << log;
  ASSERT_EQ(starts.size(), 2u) << log;
  // The second entry of each list belongs to the ca-send zap. The time between entering the wait
  // for the PMT and starting to stream anyway must fall between 2.4 and 6 seconds.
  const double waited = starts[1] - waits[1];
  EXPECT_GE(waited, 2.4) << log;
  EXPECT_LT(waited, 6.0) << log;
  // Both zaps reach streaming, the second without ever seeing its PMT.
  EXPECT_EQ(run.countLogged("setState st_startstreaming => st_streaming"), 2);

  bool aligned = false;
  const std::vector<TsView> packets = run.packets(&aligned);
  ASSERT_TRUE(aligned);
  std::size_t secondZap = 0;
  for (const TsView& p : onPid(packets, 0)) {
    // The first version-2 PAT marks the second zap.
    if (patOf(p).version == 2) {
      secondZap = p.index;
      break;
    }
  }
  ASSERT_GT(secondZap, 0u);
  std::set<int> after;
  for (std::size_t i = secondZap; i < packets.size(); ++i) after.insert(packets[i].pid);
  // After the second zap, the PAT is still sent but no PMT PID appears, only Alpha's streams.
  EXPECT_EQ(after, (std::set<int>{0, kAlpha.videoPid, kAlpha.englishPid, kAlpha.germanPid})) << "streams without a PMT";
}

// The daemon's first message and a zap right behind it, in one read: two zaps. Only the
// process's first zap is short: the second waits the whole after-zap delay, and the first
// service's filters never open.
TEST(Live, AZapRightBehindTheFirstMessageWaitsTheWholeDelay) {
  TempRoot root;
  root.writeConfig("");
  LiveBox box(root);
  ASSERT_TRUE(box.ready());
  ASSERT_EQ(box.control("ca-announce off").rfind("ok", 0), 0u);
  Started program = startProgram(root, {"-ts"}, static_cast<uid_t>(-1), box.programEnvironment());
  // The request is sent before the box has a CA client, so the program is already serving when the
  // two messages arrive.
  sendAll(program.client, "GET / HTTP/1.1\r\n\r\n");
  // The program waits 0.5 s for the daemon's first message once it has connected.
  bool connected = false;
  // Polls the box's status every 500 microseconds, up to 10000 times (about five seconds plus the
  // control round trips), until the program shows up as its one CA client.
  for (int tries = 0; tries < 10000 && !connected; ++tries) {
    connected = box.control("status").find("\"caClients\":1") != std::string::npos;
    if (!connected) usleep(500);
  }
  ASSERT_TRUE(connected) << root.log();
  const std::string alpha = "9f80321a030001c1f0050184021000" "02e101f000" "03e102f000" "03e103f000";
  const std::string bravo = "9f80321a030002c1f0050184021001" "02e201f000" "03e202f000" "03e203f000";
  // Both messages go in one control command, so the program reads them together, as the test's
  // premise needs.
  ASSERT_EQ(box.control("ca-send " + alpha + bravo).rfind("ok", 0), 0u);
  const std::string received = receiveAtLeast(program.client, 200000, 15);
  // Closing the client ends the session; the program must then exit with 0.
  close(program.client);
  EXPECT_EQ(waitExit(program.pid, 20), 0);

  const std::string log = root.log();
  const std::vector<std::string> lines = root.logMessages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "zap detected"), 2) << log;
  // The second message restarts the after-zap wait: one transition from the state to itself.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "setState st_waitafterzap => st_waitafterzap"), 1) << log;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "timeout after zap => init demux"), 1) << log;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "open pes pid 1000"), 0) << "Alpha's PMT filter";
  // Only Bravo's PMT PID, 1001 in hex, gets a filter.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "open pes pid 1001"), 1) << log;
  // The wait is measured from the log line naming Bravo's PMT PID to the timeout that ends it.
  const std::vector<double> named = timesOf(log, "pmtpid = 4097 1001, waiting to initialise");
  const std::vector<double> ended = timesOf(log, "timeout after zap => init demux");
  ASSERT_EQ(named.size(), 1u);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_GE(ended[0] - named[0], 1.0) << "delayafterzap is 1.2 s";

  bool aligned = false;
  const std::string body = streamBody(received);
  const std::vector<TsView> packets = packetsOf(body, &aligned);
  ASSERT_TRUE(aligned);
  const std::vector<TsView> pats = onPid(packets, 0);
  ASSERT_FALSE(pats.empty());
  // Every PAT in the stream names Bravo with version 1, so only one after-zap initialisation
  // reached the client.
  for (const TsView& p : pats) {
    EXPECT_EQ(patOf(p).pmtPid, kBravo.pmtPid);
    EXPECT_EQ(patOf(p).version, 1) << "one after-zap initialisation";
  }
}

constexpr SampleService kEcho{"Echo", 5, 0x1004, 0x501, 0x503, 0x502};  // H.264, AC-3 eng, AAC deu

// The set of PIDs that appear in the capture, whatever their order or count.
std::set<int> pidsOf(const std::vector<TsView>& packets) {
  std::set<int> pids;
  for (const TsView& p : packets) pids.insert(p.pid);
  return pids;
}

TEST(Live, WithoutModernStreamsOnlyMpegTypesAndPrivateDataAreReceived) {
  LiveRun run("", {"--service", "Echo"});
  ASSERT_TRUE(run.box->ready());
  run.receiveFor(3);
  bool aligned = false;
  const std::vector<TsView> packets = run.packets(&aligned);
  ASSERT_TRUE(aligned);
  // AAC (0x0F) is not received. AC-3 comes as private data above PID 80, which counts as audio.
  // The H.264 PID carries the service's PCR, so the PCR filter brings its packets after all.
  EXPECT_EQ(pidsOf(packets), (std::set<int>{0, kEcho.pmtPid, kEcho.videoPid, kEcho.englishPid})) << run.root.log();
  EXPECT_EQ(run.countLogged("demuxentry inited 501 of type 3"), 1) << "the video PID only as the PCR's";
  EXPECT_EQ(run.countLogged("demuxentry inited 502 of type 1"), 0);
}

TEST(Live, ModernStreamsBringH264AacAndAc3WithThePreferredLanguageFirst) {
  LiveRun run("modernstreams = 1\naudiochannelspriority = German\n", {"--service", "Echo"}, "/lang=eng");
  ASSERT_TRUE(run.box->ready());
  run.receiveFor(4);
  bool aligned = false;
  const std::vector<TsView> packets = run.packets(&aligned);
  ASSERT_TRUE(aligned);
  // With modernstreams, all five PIDs, AAC included, are received.
  EXPECT_EQ(pidsOf(packets), (std::set<int>{0, kEcho.pmtPid, kEcho.videoPid, kEcho.englishPid, kEcho.germanPid}));
  const std::vector<TsView> pmts = onPid(packets, kEcho.pmtPid);
  ASSERT_FALSE(pmts.empty());
  EXPECT_EQ(pmtStreamPids(pmts.front()), (std::vector<int>{kEcho.videoPid, kEcho.englishPid, kEcho.germanPid}))
      << "English AC-3 before German AAC";
  EXPECT_EQ(continuityBreaks(packets), std::vector<std::string>{});

  const std::string file = run.root.path + "/echo.ts";
  // The temporary stream is flushed and closed at the end of this statement, before ffprobe opens
  // the file.
  std::ofstream(file, std::ios::binary) << run.body;
  // ffprobe prints one codec name per line, so each name is searched for with its newline.
  const std::string report = commandOutput("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + file);
  for (const char* codec : {"h264\n", "ac3\n", "aac\n"}) EXPECT_NE(report.find(codec), std::string::npos) << report;
}

// A PMT section as the client reassembles it from the packets of its PID.
struct SectionSeen {
  // The index of the packet in which the section's last byte arrived.
  std::size_t index;  // the packet it ended in
  std::vector<std::uint8_t> bytes;
};

// Reassembles sections from the packets on one PID. A unit-start packet drops any partial section
// and starts from sectionStartIn, reading the 12-bit section_length from bytes 1 and 2: for
// example, 0xB0 0x17 gives 3 + 0x17 = 26 bytes wanted. Continuation packets are used only while a
// section is being built, and bytes beyond the wanted length are left out. Only the first section
// to start in a packet is taken.
std::vector<SectionSeen> sectionsOn(const std::vector<TsView>& packets, int pid) {
  std::vector<SectionSeen> sections;
  std::vector<std::uint8_t> building;
  std::size_t wanted = 0;
  for (const TsView& p : packets) {
    if (p.pid != pid) continue;
    std::span<const std::uint8_t> payload{p.bytes + p.payloadOffset, 188 - p.payloadOffset};
    if (p.unitStart) {
      building.clear();
      payload = sectionStartIn(p);
      // Fewer than three bytes cannot hold the length, so the packet is skipped; with nothing
      // being built, continuation packets are then ignored as well.
      if (payload.size() < 3) continue;
      wanted = 3 + (((payload[1] & 0x0F) << 8) | payload[2]);
    } else if (building.empty()) {
      continue;
    }
    const std::size_t size = payload.size();
    building.insert(building.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(std::min(size, wanted - building.size())));
    if (building.size() == wanted) {
      sections.push_back({p.index, building});
      building.clear();
    }
  }
  return sections;
}

struct PmtSeen {
  int programNumber;
  int version;
  int pcrPid;
  std::vector<std::pair<int, int>> streams;  // stream_type, PID
};

PmtSeen pmtOf(const std::vector<std::uint8_t>& s) {
  // Reads program_number from bytes 3 and 4, version_number from bits 1 to 5 of byte 5 (0xC3 gives
  // 1), and the 13-bit PCR PID from bytes 8 and 9.
  PmtSeen pmt{(s[3] << 8) | s[4], (s[5] >> 1) & 0x1F, ((s[8] & 0x1F) << 8) | s[9], {}};
  const std::size_t end = s.size() - 4;
  // Stream entries start after program_info and are five bytes plus their ES_info_length each. The
  // last four bytes are the CRC, and an entry is read only when all five of its fixed bytes lie
  // before it.
  for (std::size_t at = 12 + (((s[10] & 0x0F) << 8) | s[11]); at + 5 <= end; at += 5 + (((s[at + 3] & 0x0F) << 8) | s[at + 4])) {
    pmt.streams.emplace_back(s[at], ((s[at + 1] & 0x1F) << 8) | s[at + 2]);
  }
  return pmt;
}

// Every service of the sample in turn (Echo with H.264, AAC and AC-3) with the URL key on: with
// stablepids=1 each stream keeps the PID of its kind and place; with stablepids=2 every stream
// moves on by 0x100 at each change of codecs (to Echo, then to Foxtrot with AC-3 before AAC), so
// that Kodi opens new decoders.
TEST(Live, StablePidsKeepOneProgramAndThePidsOfEachKindAndPlaceAcrossZaps) {
  for (const int value : {1, 2}) {
    SCOPED_TRACE("stablepids=" + std::to_string(value));
    const bool moving = value == 2;
    LiveRun run(std::string(kFastZaps) + "modernstreams = 1\n", {}, "/stablepids=" + std::to_string(value));
    ASSERT_TRUE(run.box->ready());
    run.receiveFor(2);
    for (int zap = 0; zap < 5; ++zap) {
      ASSERT_EQ(run.box->control("zap next").rfind("ok", 0), 0u);
      run.receiveFor(2);
    }
    bool aligned = false;
    const std::vector<TsView> packets = run.packets(&aligned);
    ASSERT_TRUE(aligned);
    // The URL key is matched once per run, not once per zap.
    EXPECT_EQ(run.countLogged("match stablepids=" + std::to_string(value)), 1);
    // With moving PIDs, each message appears once; with fixed PIDs, neither does.
    for (const char* line : {"codecs changed: pids moved by 0x100", "codecs changed: pids moved by 0x200"}) {
      EXPECT_EQ(run.countLogged(line), moving ? 1 : 0) << "to Echo, then to Foxtrot's other order";
    }

    // Every PAT names program 1 on PID 0x20, whatever service is tuned.
    for (const TsView& p : onPid(packets, 0)) {
      EXPECT_EQ(patOf(p).programNumber, 1);
      EXPECT_EQ(patOf(p).pmtPid, 0x20);
    }
    const std::vector<SectionSeen> sections = sectionsOn(packets, 0x20);
    std::set<std::vector<int>> layouts;
    std::set<int> versions;
    std::set<int> offsets;
    std::vector<int> lastTypes;
    int offset = 0;
    for (const SectionSeen& section : sections) {
      // Running the MPEG CRC over a whole section, its own CRC field included, gives 0 when the
      // section is intact.
      EXPECT_EQ(kv::crc32Mpeg(section.bytes), 0u) << "PMT ending in packet " << section.index;
      const PmtSeen pmt = pmtOf(section.bytes);
      std::vector<int> types;
      for (auto [type, pid] : pmt.streams) types.push_back(type);
      // The test keeps its own offset and adds 0x100 whenever the list of stream types differs
      // from the previous section's. For example, MPEG-2 {0x02,0x03,0x03} to Echo's
      // {0x1B,0x0F,0x06} gives 0x100, and Echo to Foxtrot's {0x1B,0x06,0x0F} gives 0x200.
      if (moving && !lastTypes.empty() && types != lastTypes) offset += 0x100;
      lastTypes = types;
      offsets.insert(offset);
      EXPECT_EQ(pmt.programNumber, 1);
      EXPECT_EQ(pmt.pcrPid, 0x30 + offset) << "the sample's PCR is on its video";
      int audioPlace = 0;
      for (auto [type, pid] : pmt.streams) {
        const bool video = type == 0x02 || type == 0x1B;
        // Video goes to 0x30 and the audio streams to 0x40, 0x41 and so on in PMT order, all plus
        // the offset; Echo under stablepids=2 gets 0x130, 0x140 and 0x141.
        EXPECT_EQ(pid, (video ? 0x30 : 0x40 + audioPlace++) + offset) << "stream type " << type;
      }
      layouts.insert(types);
      versions.insert(pmt.version);
    }
    EXPECT_EQ(layouts, (std::set<std::vector<int>>{{0x02, 0x03, 0x03}, {0x1B, 0x0F, 0x06}, {0x1B, 0x06, 0x0F}}))
        << "MPEG-2 and H.264 services (Echo's AAC first, Foxtrot's AC-3)";
    // At least five distinct PMT versions across the zaps.
    EXPECT_GE(versions.size(), 5u) << "a new version for each new service";
    const std::set<int> expectedOffsets = moving ? std::set<int>{0, 0x100, 0x200} : std::set<int>{0};
    EXPECT_EQ(offsets, expectedOffsets);

    // Every packet is on the PAT's PID, the PMT's, or a PID the PMT in force names.
    std::set<int> allowed{0, 0x20};
    std::size_t next = 0;
    for (const TsView& p : packets) {
      // A PMT applies to the packets after the one it ended in. Each new section replaces the
      // allowed set rather than adding to it, so streams of an older PMT stop being allowed.
      while (next < sections.size() && sections[next].index < p.index) {
        allowed = {0, 0x20};
        for (auto [type, pid] : pmtOf(sections[next++].bytes).streams) allowed.insert(pid);
      }
      ASSERT_EQ(allowed.count(p.pid), 1u) << "packet " << p.index << " on PID " << p.pid;
    }
    // The PAT and the PMT count on across the zaps.
    const std::vector<std::string> breaks = continuityBreaks(packets);
    // Breaks are reported as the PID followed by "@", so this only rules out breaks on PID 0 and
    // on PID 32 (0x20); the streams of different services may break.
    for (const std::string& at : breaks) {
      EXPECT_NE(at.rfind("0@", 0), 0u) << at;
      EXPECT_NE(at.rfind("32@", 0), 0u) << at;
    }
  }
}

// The program clock reference of a packet in seconds, or -1 when it carries none.
double pcrSeconds(const TsView& p) {
  // The 27 MHz PCR divided by 300 gives the 90 kHz base; for example, 27000000 gives 90000, which
  // is 1.0 second.
  const std::optional<std::uint64_t> pcr = kv::TsReader{std::span<const std::uint8_t>{p.bytes, 188}}.pcr();
  // The 90 kHz base alone, as players take it.
  return pcr ? static_cast<double>(*pcr / 300) / 90000.0 : -1;
}

// With psiinterval the PAT and the PMT come at least every 500 ms of stream (a read of the
// stand-in's DVR brings at most 100 ms more at this rate); without it only at the lap's start,
// which at this rate is minutes away.
TEST(Live, PsiintervalPutsAPatAndThePmtIntoTheStreamAtLeastThatOften) {
  struct Case {
    const char* config;
    double longestGap;
  };
  // 0.65 s is the 500 ms interval plus one 100 ms read plus 50 ms of slack; 1e9 puts no limit on
  // the gap.
  const Case cases[] = {{"psiinterval = 500\n", 0.5 + 0.1 + 0.05}, {"", 1e9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    LiveRun run(c.config);
    ASSERT_TRUE(run.box->ready());
    run.receiveFor(7);
    bool aligned = false;
    const std::vector<TsView> packets = run.packets(&aligned);
    ASSERT_TRUE(aligned);
    // The clock is the last PCR seen, so the zap's own PATs, which come before any stream packet,
    // are not counted.
    double clock = -1;
    std::vector<double> patClocks;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      const double pcr = pcrSeconds(packets[i]);
      if (pcr >= 0) clock = pcr;
      if (packets[i].pid != 0 || clock < 0) continue;
      patClocks.push_back(clock);
      ASSERT_LT(i + 1, packets.size());
      EXPECT_EQ(packets[i + 1].pid, kAlpha.pmtPid) << "the PMT follows the PAT " << i;
    }
    double longest = 0;
    for (std::size_t i = 1; i < patClocks.size(); ++i) longest = std::max(longest, patClocks[i] - patClocks[i - 1]);
    EXPECT_LE(longest, c.longestGap);
    // The bound tells the cases apart. With the interval, seven seconds must bring at least nine
    // PATs; without it, no PAT may follow the first PCR.
    if (c.longestGap < 10) {
      EXPECT_GE(patClocks.size(), 9u) << run.root.log();
    } else {
      EXPECT_EQ(patClocks.size(), 0u) << "no PAT after the stream began";
    }
    EXPECT_EQ(continuityBreaks(packets), std::vector<std::string>{});
  }
}

// The PIDs of the packets from the first PAT of this version on.
std::set<int> pidsFromVersion(const std::vector<TsView>& packets, int version) {
  // Once a PAT of the version is seen, every later packet counts, that PAT included; no such PAT
  // gives an empty set.
  std::set<int> pids;
  bool found = false;
  for (const TsView& p : packets) {
    found = found || (p.pid == 0 && patOf(p).version == version);
    if (found) pids.insert(p.pid);
  }
  return pids;
}

// With fastzap the new service's own PMT ends the after-zap wait; a retune that delivers nothing
// for longer than delayafterzap leaves the delay as the longest wait, and the sequence goes on as
// without the key. Nothing of the service before reaches the client after the new PATs.
TEST(Live, FastzapStreamsTheNewServiceAtItsPmtAndTheDelayIsTheLongestWait) {
  LiveRun run("fastzap = 1\n");
  ASSERT_TRUE(run.box->ready());
  run.receive(20000, 15);
  ASSERT_EQ(run.box->control("zap Bravo").rfind("ok", 0), 0u);
  run.receiveFor(2);
  // Counted after Bravo's zap, so the one extra timeout expected below can only come from
  // Charlie's.
  const int timeoutsBefore = run.countLogged("timeout after zap => init demux");
  ASSERT_EQ(run.box->control("zap-gap 2500").rfind("ok", 0), 0u);
  ASSERT_EQ(run.box->control("zap Charlie").rfind("ok", 0), 0u);
  run.receiveFor(5);

  const std::vector<std::string> lines = run.root.logMessages();
  // The first detection is the program's first zap, the second is Bravo's, and Bravo's wait ends
  // at the next move to the PMT wait.
  const auto firstZap = std::find(lines.begin(), lines.end(), "zap detected");
  ASSERT_NE(firstZap, lines.end());
  const auto bravoZap = std::find(firstZap + 1, lines.end(), "zap detected");
  const auto bravoZapEnd = std::find(bravoZap, lines.end(), "setState st_waitafterzap => st_waitforpmt");
  ASSERT_NE(bravoZapEnd, lines.end()) << run.root.log();
  EXPECT_EQ(std::count(bravoZap, bravoZapEnd, "timeout after zap => init demux"), 0);
  // Within Bravo's wait there is no timeout, only the log line saying program 2's PMT arrived.
  EXPECT_TRUE(std::any_of(bravoZap, bravoZapEnd, [](const std::string& l) { return l.rfind("pmt of program 2 after ", 0) == 0; }))
      << run.root.log();
  EXPECT_EQ(run.countLogged("timeout after zap => init demux"), timeoutsBefore + 1) << "the gap outlasts the delay";

  bool aligned = false;
  const std::vector<TsView> packets = run.packets(&aligned);
  ASSERT_TRUE(aligned);
  // From Charlie's first PAT on, only the PAT and Charlie's PIDs appear.
  EXPECT_EQ(pidsFromVersion(packets, 3), (std::set<int>{0, kCharlie.pmtPid, kCharlie.videoPid, kCharlie.englishPid,
                                                        kCharlie.germanPid}));
  std::set<int> bravo = pidsFromVersion(packets, 2);
  // Charlie's PIDs are removed so that what remains from Bravo's first PAT on must be exactly the
  // PAT and Bravo's PIDs, with nothing of Alpha's.
  for (int pid : {kCharlie.pmtPid, kCharlie.videoPid, kCharlie.englishPid, kCharlie.germanPid}) bravo.erase(pid);
  EXPECT_EQ(bravo, (std::set<int>{0, kBravo.pmtPid, kBravo.videoPid, kBravo.englishPid, kBravo.germanPid}));
  EXPECT_EQ(continuityBreaks({packets.begin() + 1, packets.end()}).size(), continuityBreaks(packets).size());
}

}  // namespace
}  // namespace kvtest
