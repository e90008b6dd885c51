// The devices as the program uses them, through the interposer: the five demux requests
// with their records (and the refusals a driver gives), section reads (also smaller than
// the section) and section buffer overflows, PES routing to the DVR, DVR reads that end
// with a packet, the one DVR reader, select and fcntl on the descriptors, and what boxsim
// records of it all.
#include <string>
#include <vector>

#include "box_fixture.h"

namespace boxtest {
namespace {

class DeviceTest : public BoxTest {
 protected:
  void SetUp() override {
    BoxTest::SetUp();
    startBox(makeTestStream(), {"--rate", "2000000"});
    startProbe();
  }

  int openDevice(const std::string& device, const std::string& flags) {
    int fd = okNumber(ask("open " + device + " " + flags));
    EXPECT_GT(fd, 2) << "open " << device;
    return fd;
  }

  // The ioctl records boxsim logged for descriptor `fd`, in order.
  std::vector<std::string> ioctlLines(int fd) {
    std::vector<std::string> lines;
    for (const std::string& line : logLines())
      if (contains(line, "\"event\":\"ioctl\"") && contains(line, "\"fd\":" + std::to_string(fd) + ",")) lines.push_back(line);
    return lines;
  }
};

struct RequestCase {
  const char* call;     // after "ioctl FD "
  const char* answer;   // boxprobe's answer: "ok RESULT" or "fail ERRNO"
  const char* logged;   // a part of the log record, or ""
};

// One descriptor, in this order: the filter's state carries from one step to the next.
constexpr RequestCase kRequestCases[] = {
    {"41 none", "fail 22", "\"name\":\"start\""},                      // start before any filter is set
    {"46 none", "fail 22", "\"number\":46"},                           // not one of the five
    {"0x80046f29 none", "fail 22", "\"request\":\"0x80046f29\""},      // read direction
    {"0x40047029 none", "fail 22", "\"request\":\"0x40047029\""},      // type 'p'
    {"0x40086f29 none", "fail 22", "\"request\":\"0x40086f29\""},      // size 8
    {"43 sct 8192 0", "fail 22", "\"record\":{\"pid\":8192,"},         // PID out of range
    {"43 sct 256 8", "fail 22", "\"flags\":8}"},                       // unknown flag
    {"43 null", "fail 14", "\"name\":\"set_section_filter\""},         // no record
    {"44 bad", "fail 14", "\"name\":\"set_pes_filter\""},              // unreadable record
    {"44 pes 257 1 2 5 4", "fail 22", "\"input\":1,"},                 // input from the DVR
    {"44 pes 257 0 3 5 4", "fail 22", "\"output\":3,"},                // output to the demux descriptor
    {"44 pes 257 0 2 6 4", "fail 22", "\"pesType\":6,"},
    {"44 pes 257 0 2 5 16", "fail 22", "\"flags\":16}"},
    {"45 value 0", "fail 22", "\"value\":0,"},
    {"45 value 188000", "ok 0", "\"value\":188000,"},
    {"44 pes 257 0 2 5 4", "ok 0",
     "\"record\":{\"pid\":257,\"alignment\":\"0000\",\"input\":0,\"output\":2,\"pesType\":5,\"flags\":4}"},
    {"45 value 4096", "fail 16", "\"value\":4096,"},                   // the filter runs already
    {"41 none", "ok 0", "\"state\":\"running\",\"pid\":257,\"output\":2,\"bufferSize\":188000"},
    {"42 none", "ok 0", "\"state\":\"set\",\"pid\":257"},
    {"42 none", "ok 0", "\"name\":\"stop\""},
};

TEST_F(DeviceTest, RequestsAreCheckedAndRecordedAsMade) {
  int fd = openDevice("demux", "rdwr,nonblock");
  for (const RequestCase& step : kRequestCases)
    EXPECT_EQ(ask("ioctl " + std::to_string(fd) + " " + step.call), step.answer) << step.call;

  std::vector<std::string> lines = ioctlLines(fd);
  ASSERT_EQ(lines.size(), std::size(kRequestCases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const RequestCase& step = kRequestCases[i];
    std::string result = std::string(step.answer).rfind("ok", 0) == 0 ? "\"result\":0,\"errno\":0"
                                                                       : "\"result\":-1,\"errno\":" + std::string(step.answer + 5);
    EXPECT_TRUE(contains(lines[i], result)) << step.call << "\n" << lines[i];
    EXPECT_TRUE(contains(lines[i], step.logged)) << step.call << "\n" << lines[i];
  }
  std::string opened;
  for (const std::string& line : logLines())
    if (contains(line, "\"event\":\"open\"")) opened = line;
  EXPECT_TRUE(contains(opened, "\"device\":\"demux\"")) << opened;
  EXPECT_TRUE(contains(opened, "\"fd\":" + std::to_string(fd) + ",\"flags\":2050,\"result\":" + std::to_string(fd)))
      << opened;
}

TEST_F(DeviceTest, SectionFilterDeliversOneWholeSectionPerReadOnceStarted) {
  std::string pmt = "data " + std::to_string(testPmt(1).size()) + " " + hex(testPmt(1));
  int fd = openDevice("demux", "rdwr,nonblock");
  EXPECT_EQ(ask("ioctl " + std::to_string(fd) + " 43 sct 256 0"), "ok 0");
  std::vector<std::string> records = ioctlLines(fd);
  ASSERT_FALSE(records.empty());
  std::string record = records.back();
  EXPECT_TRUE(contains(record, "\"record\":{\"pid\":256,\"filter\":\"" + std::string(32, '0') + "\",\"mask\":\"" +
                                   std::string(32, '0') + "\",\"alignment\":\"0000\",\"timeout\":0,\"flags\":0}"))
      << record;
  EXPECT_EQ(ask("select " + std::to_string(fd) + " 300"), "timeout") << "a set filter runs only once started";

  EXPECT_EQ(ask("ioctl " + std::to_string(fd) + " 41 none"), "ok 0");
  for (int repeat = 0; repeat < 2; ++repeat) {
    EXPECT_EQ(ask("select " + std::to_string(fd) + " 5000"), "ready");
    EXPECT_EQ(ask("read " + std::to_string(fd) + " 8192"), pmt) << "the PMT, once per read, as often as it comes";
  }

  // Filter byte 0 applies to the table id: 0x03 lets no PMT through, 0x02 does.
  int other = openDevice("demux", "rdwr,nonblock");
  std::string mask = "ff" + std::string(30, '0');
  EXPECT_EQ(ask("ioctl " + std::to_string(other) + " 43 sct 256 4 0 03" + std::string(30, '0') + " " + mask), "ok 0");
  EXPECT_EQ(ask("select " + std::to_string(other) + " 500"), "timeout");
  EXPECT_EQ(ask("ioctl " + std::to_string(other) + " 43 sct 256 4 0 02" + std::string(30, '0') + " " + mask), "ok 0");
  EXPECT_EQ(ask("select " + std::to_string(other) + " 5000"), "ready");
  EXPECT_EQ(ask("read " + std::to_string(other) + " 8192"), pmt);

  EXPECT_EQ(ask("ioctl " + std::to_string(fd) + " 42 none"), "ok 0");
  ask("drain " + std::to_string(fd));
  EXPECT_EQ(ask("select " + std::to_string(fd) + " 500"), "timeout") << "a stopped filter delivers nothing more";
  EXPECT_EQ(ask("close " + std::to_string(fd)), "ok");
  EXPECT_EQ(ask("close " + std::to_string(other)), "ok");
  EXPECT_TRUE(contains(control("filters"), "\"filters\":[]"));
}

TEST_F(DeviceTest, PesFiltersRouteTheirPidsToTheDvrFromTheMomentTheyRun) {
  int dvr = openDevice("dvr", "rdonly");
  std::string d = std::to_string(dvr);
  EXPECT_EQ(ask("getfl " + d), "ok 0") << "opened read-only and blocking";
  EXPECT_EQ(ask("open dvr rdwr"), "fail 13") << "the box's DVR is only read";
  int video = openDevice("demux", "rdwr,nonblock");
  int audio = openDevice("demux", "rdwr,nonblock");
  EXPECT_EQ(ask("ioctl " + std::to_string(video) + " 44 pes 257 0 2 5 4"), "ok 0");
  EXPECT_EQ(ask("ioctl " + std::to_string(audio) + " 44 pes 258 0 2 5 0"), "ok 0");

  EXPECT_EQ(ask("select " + d + " 5000"), "ready");
  EXPECT_EQ(ask("nonblock " + d), "ok");
  EXPECT_EQ(ask("getfl " + d), "ok 2048");
  EXPECT_EQ(pidsSeen(dvr, 0.2), "257") << "a set PES filter routes nothing before it is started";

  EXPECT_EQ(ask("ioctl " + std::to_string(audio) + " 41 none"), "ok 0");
  EXPECT_TRUE(contains(ask("drain " + d), "eagain"));
  EXPECT_EQ(pidsSeen(dvr, 0.3), "257,258");

  EXPECT_EQ(ask("ioctl " + std::to_string(video) + " 42 none"), "ok 0");
  ask("drain " + d);
  EXPECT_EQ(pidsSeen(dvr, 0.3), "258") << "a stopped filter routes nothing more";

  EXPECT_EQ(ask("close " + std::to_string(audio)), "ok");
  ask("drain " + d);
  EXPECT_EQ(ask("select " + d + " 300"), "timeout");
  EXPECT_EQ(ask("tsread " + d + " 94000"), "fail 11") << "an empty non-blocking DVR says EAGAIN, never 0";

  EXPECT_EQ(ask("close " + d), "ok");
  std::string filters = control("filters");
  EXPECT_TRUE(contains(filters, "\"dvr\":[]")) << filters;
  EXPECT_TRUE(contains(filters, "\"fd\":" + std::to_string(video) + ",\"kind\":\"pes\",\"state\":\"set\"")) << filters;
}

TEST_F(DeviceTest, ASectionReadSmallerThanTheSectionLeavesTheRestForTheNext) {
  Bytes pmt = testPmt(1);
  auto part = [&](std::size_t from, std::size_t size) {
    return "data " + std::to_string(size) + " " + hex(Bytes(pmt.begin() + from, pmt.begin() + from + size));
  };
  int fd = openDevice("demux", "rdwr,nonblock");
  std::string f = std::to_string(fd);
  EXPECT_EQ(ask("ioctl " + f + " 43 sct 256 4"), "ok 0");
  EXPECT_EQ(ask("select " + f + " 5000"), "ready");
  EXPECT_EQ(ask("read " + f + " 10"), part(0, 10));
  EXPECT_EQ(ask("read " + f + " 20"), part(10, 20));
  EXPECT_EQ(ask("read " + f + " 8192"), part(30, pmt.size() - 30)) << "the rest, and no more than the section";
  EXPECT_EQ(ask("select " + f + " 5000"), "ready");
  EXPECT_EQ(ask("read " + f + " 8192"), part(0, pmt.size())) << "the next section whole";
}

TEST_F(DeviceTest, AFullSectionBufferFailsOneReadWithEoverflow) {
  // Room for two 43-byte PMT sections: the third overflows the buffer.
  int fd = openDevice("demux", "rdwr,nonblock");
  std::string f = std::to_string(fd);
  EXPECT_EQ(ask("ioctl " + f + " 45 value 100"), "ok 0");
  EXPECT_EQ(ask("ioctl " + f + " 43 sct 256 4"), "ok 0");
  ASSERT_TRUE(waitForControl("filters", "\"overflows\":1", 10));
  EXPECT_EQ(control("pause"), "ok {}");
  EXPECT_EQ(ask("read " + f + " 8192"), "fail 75");
  EXPECT_EQ(ask("read " + f + " 8192"), "fail 11") << "the sections held before went with the overflow";
  EXPECT_EQ(ask("select " + f + " 300"), "timeout");
  EXPECT_TRUE(contains(control("filters"), "\"overflows\":1,\"bufferSize\":100}")) << "one overflow until the reader read";
  EXPECT_EQ(control("resume"), "ok {}");
  EXPECT_EQ(ask("select " + f + " 5000"), "ready");
  EXPECT_EQ(ask("read " + f + " 8192"), "data " + std::to_string(testPmt(1).size()) + " " + hex(testPmt(1)));

  // A buffer smaller than one section: select reports the overflow though nothing is unread.
  int small = openDevice("demux", "rdwr,nonblock");
  std::string s = std::to_string(small);
  EXPECT_EQ(ask("ioctl " + s + " 45 value 16"), "ok 0");
  EXPECT_EQ(ask("ioctl " + s + " 43 sct 256 4"), "ok 0");
  EXPECT_EQ(ask("select " + s + " 5000"), "ready");
  EXPECT_EQ(ask("read " + s + " 8192"), "fail 75");
}

TEST_F(DeviceTest, ADvrReadEndsWhereItsSizeOrAPacketEnds) {
  int dvr = openDevice("dvr", "rdonly,nonblock");
  std::string d = std::to_string(dvr);
  int video = openDevice("demux", "rdwr,nonblock");
  EXPECT_EQ(ask("ioctl " + std::to_string(video) + " 44 pes 257 0 2 5 4"), "ok 0");
  EXPECT_EQ(ask("select " + d + " 5000"), "ready");
  ask("sleep 200");
  // 1000 bytes are five packets and 60 bytes of the sixth; the next read ends with it.
  EXPECT_EQ(ask("tsread " + d + " 1000"), "ts 1000 0 257");
  std::string rest = ask("tsread " + d + " 94000");
  int bytes = 0;
  ASSERT_EQ(std::sscanf(rest.c_str(), "ts %d", &bytes), 1) << rest;
  EXPECT_EQ(bytes % 188, 128) << rest;
  EXPECT_EQ(ask("select " + d + " 5000"), "ready");
  std::string whole = ask("tsread " + d + " 94000");
  EXPECT_TRUE(whole.rfind("ts ", 0) == 0 && contains(whole, " 1 257")) << whole;
}

// The fault injector for the program's DVR reads: reads fail and take nothing, for a count
// or until cleared, and a reader opened meanwhile fails as well.
TEST_F(DeviceTest, AnInjectedDvrFaultFailsReadsUntilItsCountOrOff) {
  int dvr = openDevice("dvr", "rdonly,nonblock");
  std::string d = std::to_string(dvr);
  int video = openDevice("demux", "rdwr,nonblock");
  EXPECT_EQ(ask("ioctl " + std::to_string(video) + " 44 pes 257 0 2 5 4"), "ok 0");
  EXPECT_EQ(ask("select " + d + " 5000"), "ready");
  EXPECT_EQ(control("dvr-fail io 2"), "ok {\"readers\":1}");
  EXPECT_EQ(ask("tsread " + d + " 94000"), "fail 5");
  EXPECT_EQ(ask("tsread " + d + " 94000"), "fail 5");
  EXPECT_TRUE(ask("tsread " + d + " 188").starts_with("ts 188 1 257")) << "the data waited";

  EXPECT_EQ(control("dvr-fail end"), "ok {\"readers\":1}");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask("tsread " + d + " 94000"), "ts 0 1 ");
  EXPECT_EQ(ask("close " + d), "ok");
  int again = openDevice("dvr", "rdonly,nonblock");
  EXPECT_EQ(ask("tsread " + std::to_string(again) + " 94000"), "ts 0 1 ") << "the device fails for every reader";
  EXPECT_EQ(control("dvr-fail again"), "ok {\"readers\":1}");
  EXPECT_EQ(ask("tsread " + std::to_string(again) + " 94000"), "fail 11");
  EXPECT_EQ(control("dvr-fail off"), "ok {\"readers\":1}");
  EXPECT_EQ(ask("select " + std::to_string(again) + " 5000"), "ready");
  const std::string read = ask("tsread " + std::to_string(again) + " 94000");
  EXPECT_TRUE(read.starts_with("ts ") || read == "fail 75") << read;
  EXPECT_EQ(control("dvr-fail eio"), "error dvr-fail takes io, nodev, again, end or off, and a count of reads");
}

TEST_F(DeviceTest, TheDvrHasOneReaderAtATime) {
  openDevice("dvr", "rdonly");
  EXPECT_EQ(ask("open dvr rdonly,nonblock"), "fail 16") << "a second descriptor";
  startProbe(otherProbe);
  EXPECT_EQ(ask(otherProbe, "open dvr rdonly"), "fail 16") << "another program";

  EXPECT_EQ(control("dvr-readers 2"), "ok {\"dvrReaders\":2}");
  int shared = okNumber(ask(otherProbe, "open dvr rdonly"));
  EXPECT_GT(shared, 2);
  EXPECT_EQ(ask("open dvr rdonly"), "fail 16") << "two at most now";
  EXPECT_EQ(control("dvr-readers 1"), "ok {\"dvrReaders\":1}");
  EXPECT_EQ(ask(otherProbe, "close " + std::to_string(shared)), "ok");
  EXPECT_EQ(ask(otherProbe, "open dvr rdonly"), "fail 16");

  // The holder ends: the DVR is free once boxsim has seen it go.
  ask("quit");
  std::string taken;
  for (int i = 0; i < 100 && okNumber(taken) < 0; ++i) {
    taken = ask(otherProbe, "open dvr rdonly");
    if (okNumber(taken) < 0) usleep(20000);
  }
  EXPECT_GT(okNumber(taken), 2) << taken;
  EXPECT_EQ(control("dvr-readers 0"), "error dvr-readers takes 1..16");
}

// The program's signal handler closes the DVR wherever the main path is, also in the middle
// of a read: the read ends, and the program neither crashes nor leaves the reader open.
// A blocking read without data waits for the signal as the driver's does.
TEST_F(DeviceTest, ADvrClosedBySignalDuringAReadIsLetGo) {
  EXPECT_EQ(ask("closeinread 100 rdonly"), "closed 100") << "blocking, nothing routed";
  int video = openDevice("demux", "rdwr,nonblock");
  EXPECT_EQ(ask("ioctl " + std::to_string(video) + " 44 pes 257 0 2 5 4"), "ok 0");
  EXPECT_EQ(ask("closeinread 1000 rdonly,nonblock"), "closed 1000");
  EXPECT_EQ(ask("closeinread 200 rdonly"), "closed 200");
  EXPECT_TRUE(contains(control("filters"), "\"dvr\":[]"));
}

TEST_F(DeviceTest, AProgramThatEndsTakesItsFiltersAlong) {
  int fd = openDevice("demux", "rdwr,nonblock");
  EXPECT_EQ(ask("ioctl " + std::to_string(fd) + " 44 pes 257 0 2 5 4"), "ok 0");
  openDevice("dvr", "rdonly");
  EXPECT_TRUE(contains(control("filters"), "\"state\":\"running\""));
  ask("quit");
  EXPECT_TRUE(waitForControl("filters", "{\"filters\":[],\"dvr\":[]}", 10));
  bool gone = false;
  for (const std::string& line : logLines()) gone = gone || contains(line, "\"event\":\"process-gone\"");
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace boxtest
