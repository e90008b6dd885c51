// Several viewers on one live stream (maxviewers above 1): later requests hand their clients to
// the running stream and end; the stream answers each, starts it with a PAT and the PMT, keeps
// a slow one from costing the others a packet, closes one that stalls, refuses one too many
// with 503, and ends with its last viewer. The stand-in box sees one DVR reader throughout.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/unix_socket.h"
#include "e2e/harness.h"
#include "e2e/live_box.h"
#include "e2e/viewer_client.h"
#include "e2e/ts_view.h"

namespace kvtest {
namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;

const std::string kLiveRefusal = "HTTP/1.1 503 Service Unavailable\r\nServer: kalvinter 1.1 (ts)\r\n\r\n";

int openDescriptors(pid_t pid) {
  int count = 0;
  DIR* fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (fds == nullptr) return -1;
  while (dirent* entry = readdir(fds)) count += entry->d_name[0] != '.' ? 1 : 0;
  closedir(fds);
  return count;
}

long residentKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

bool anyLineStartsWith(const std::vector<std::string>& lines, const std::string& start) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(start); });
}

std::size_t firstLineStartingWith(const std::vector<std::string>& lines, const std::string& start) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with(start)) return i;
  }
  return lines.size();
}

class Viewers : public ::testing::Test {
 protected:
  TempRoot root;
  std::unique_ptr<LiveBox> box;

  void start(int maxViewers, const std::string& moreConfig = "") {
    root.writeConfig("maxviewers = " + std::to_string(maxViewers) + "\ndelayafterzap = 100000\n" + moreConfig);
    box = std::make_unique<LiveBox>(root);
    ASSERT_TRUE(box->ready());
  }
  // A viewer whose answer and first packets have come.
  std::unique_ptr<Viewer> join(const std::string& target = "") {
    auto viewer = std::make_unique<Viewer>(root, *box, target);
    EXPECT_TRUE(viewer->receivesMore(kLiveStreamAnswer.size() + 50 * 188)) << root.log();
    return viewer;
  }
  std::vector<std::string> runnerLines(pid_t runner) const { return root.logMessagesOf(runner); }
};

// Three viewers through two zaps: each gets its answer, then a PAT and the PMT, then every packet
// the ring held for it, continuous within each service; the later two hand their clients over
// and end at once; the box has one DVR reader all along.
TEST_F(Viewers, ThreeViewersOfOneStreamThroughZaps) {
  start(3);
  std::vector<std::unique_ptr<Viewer>> viewers;
  viewers.push_back(join());
  viewers.push_back(join("apid=0x103"));
  viewers.push_back(join());
  for (std::size_t i = 1; i < viewers.size(); ++i) EXPECT_EQ(waitExit(viewers[i]->pid(), 5), 0) << "handed over, ended";
  for (const char* service : {"Bravo", "Charlie"}) {
    ASSERT_EQ(box->control("zap "s + service).rfind("ok", 0), 0u);
    for (auto& viewer : viewers) EXPECT_TRUE(viewer->receivesMore(1000 * 188));
  }
  EXPECT_NE(box->control("status").find("\"dvrPeak\":1"), std::string::npos) << box->control("status");
  const pid_t runner = viewers[0]->pid();
  for (const auto& viewer : viewers) {
    const std::string received = viewer->end();
    ASSERT_EQ(received.substr(0, kLiveStreamAnswer.size()), kLiveStreamAnswer);
    bool aligned = false;
    const std::string body = streamBody(received);
    const std::vector<TsView> packets = packetsOf(body, &aligned);
    EXPECT_TRUE(aligned);
    ASSERT_GT(packets.size(), 2000u);
    EXPECT_EQ(packets[0].pid, 0) << "a PAT first";
    if (viewer != viewers[0]) {
      const auto pmt = std::find_if(packets.begin(), packets.end(), [](const TsView& p) { return p.pid != 0; });
      ASSERT_NE(pmt, packets.end());
      EXPECT_EQ(pmt->pid, patOf(packets[0]).pmtPid) << "a viewer who joins gets the PMT next";
    }
    EXPECT_EQ(continuityBreaks(packets, CounterRestart::atNewPatVersion), std::vector<std::string>{});
  }
  EXPECT_EQ(waitExit(runner, 10), 0) << "the last viewer gone ends the stream";
  const std::vector<std::string> lines = runnerLines(runner);
  EXPECT_TRUE(anyLineStartsWith(lines, "viewer #1 asked for \"apid=0x103\", the stream keeps \"\"")) << root.log();
  EXPECT_TRUE(anyLineStartsWith(lines, "viewers 3: #0 ")) << "the figures at the zaps";
  EXPECT_TRUE(anyLineStartsWith(lines, "the last viewer has gone => exit"));
  EXPECT_TRUE(runningInstances().empty());
}

// A viewer that reads too slowly loses only its own data, in whole packets; once it takes nothing
// for 5 s it is closed. The other keeps every packet.
TEST_F(Viewers, ASlowViewerLosesOnlyItsOwnDataAndIsClosed) {
  // The smallest ring, and a viewer that takes less than the broadcast brings (about 60 kB/s).
  start(2, "buffersize = 100000\n");
  auto steady = join();
  auto slow = join();
  const pid_t runner = steady->pid();
  slow->throttle(4096);
  for (int i = 0; i < 200 && !anyLineStartsWith(runnerLines(runner), "buffer overflow"); ++i) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_TRUE(anyLineStartsWith(runnerLines(runner), "buffer overflow")) << root.log();
  std::this_thread::sleep_for(milliseconds(2000));
  EXPECT_FALSE(anyLineStartsWith(runnerLines(runner), "viewer #1 closed")) << "slow, but taking bytes";
  slow->pause(true);
  for (int i = 0; i < 300 && !anyLineStartsWith(runnerLines(runner), "viewer #1 closed: it took no byte for 5 s"); ++i) {
    std::this_thread::sleep_for(milliseconds(100));
  }
  const std::vector<std::string> lines = runnerLines(runner);
  ASSERT_TRUE(anyLineStartsWith(lines, "viewer #1 closed: it took no byte for 5 s")) << root.log();
  EXPECT_LT(firstLineStartingWith(lines, "viewer #1 joined"), firstLineStartingWith(lines, "buffer overflow"));
  slow->throttle(0);
  slow->pause(false);
  EXPECT_TRUE(slow->closedWithin(10));
  EXPECT_TRUE(steady->receivesMore(1000 * 188)) << "the other goes on";

  bool aligned = false;
  const std::string slowBody = streamBody(slow->end());
  const std::vector<TsView> slowPackets = packetsOf(slowBody, &aligned);
  EXPECT_TRUE(aligned) << "whole packets only";
  EXPECT_FALSE(continuityBreaks(slowPackets, CounterRestart::atNewPatVersion).empty()) << "it lost data";
  const std::string steadyBody = streamBody(steady->end());
  const std::vector<TsView> steadyPackets = packetsOf(steadyBody, &aligned);
  EXPECT_TRUE(aligned);
  EXPECT_EQ(continuityBreaks(steadyPackets, CounterRestart::atNewPatVersion), std::vector<std::string>{})
      << "the other lost nothing";
  EXPECT_EQ(waitExit(runner, 10), 0);
}

// One viewer too many gets 503 and ends nobody; the others go on until the last one leaves.
TEST_F(Viewers, OneTooManyIsRefusedAndTheLastToLeaveEndsTheStream) {
  start(2);
  auto first = join();
  auto second = join();
  Started third = startProgram(root, {"-ts"}, static_cast<uid_t>(-1), box->programEnvironment());
  sendAll(third.client, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(receiveAll(third.client, 10), kLiveRefusal);
  close(third.client);
  EXPECT_EQ(waitExit(third.pid, 5), 1);
  EXPECT_TRUE(first->receivesMore(500 * 188));
  EXPECT_TRUE(second->receivesMore(500 * 188));
  const pid_t runner = first->pid();
  first->end();
  EXPECT_TRUE(second->receivesMore(500 * 188)) << "the first viewer's leaving ends only its own stream";
  EXPECT_TRUE(anyLineStartsWith(runnerLines(runner), "viewer #0 closed: the client has gone")) << root.log();
  second->end();
  EXPECT_EQ(waitExit(runner, 10), 0);
  EXPECT_TRUE(runningInstances().empty());
}

// A viewer who joins while the stream waits for the service's PMT (here held back by a paused
// broadcast) still gets a PAT first and then the PMT, as the first viewer does.
TEST_F(Viewers, AViewerWhoJoinsBeforeThePmtGetsAPatFirst) {
  start(3);
  ASSERT_EQ(box->control("pause").rfind("ok", 0), 0u);
  Viewer first(root, *box);
  const auto waitingForPmt = [&] { return anyLineStartsWith(root.logMessages(), "setState st_waitafterzap => st_waitforpmt"); };
  for (int i = 0; i < 200 && !waitingForPmt(); ++i) std::this_thread::sleep_for(milliseconds(20));
  ASSERT_TRUE(waitingForPmt()) << root.log();
  Viewer second(root, *box);
  EXPECT_EQ(waitExit(second.pid(), 5), 0) << "handed over, ended";
  ASSERT_EQ(box->control("resume").rfind("ok", 0), 0u);
  EXPECT_TRUE(first.receivesMore(kLiveStreamAnswer.size() + 1000 * 188));
  EXPECT_TRUE(second.receivesMore(kLiveStreamAnswer.size() + 1000 * 188));
  const std::string received = second.end();
  ASSERT_EQ(received.substr(0, kLiveStreamAnswer.size()), kLiveStreamAnswer);
  const std::string body = streamBody(received);
  const std::vector<TsView> packets = packetsOf(body);
  ASSERT_GT(packets.size(), 100u);
  EXPECT_EQ(packets[0].pid, 0) << "a PAT first";
  const auto pmt = std::find_if(packets.begin(), packets.end(), [](const TsView& p) { return p.pid != 0; });
  ASSERT_NE(pmt, packets.end());
  EXPECT_EQ(pmt->pid, patOf(packets[0]).pmtPid) << "then the PMT";
  first.end();
}

// Something else where the viewers' socket goes (put there by this user: nobody else may write
// in the runtime folder): a link to another service's socket never gets the client, nor does
// anything that is not this user's socket; the request is refused with a line and ends nobody.
TEST_F(Viewers, NothingButTheStreamsOwnSocketIsHandedAClient) {
  start(3);
  ASSERT_EQ(mkdir((root.path + "/run/kalvinter").c_str(), 0700), 0);
  const std::string viewersPath = root.path + "/run/kalvinter/viewers";
  const std::string elsewhere = root.path + "/another-service.sock";
  const int service = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_EQ(kv::bindUnix(service, elsewhere), 0);
  ASSERT_EQ(listen(service, 8), 0);
  struct Case {
    const char* what;
    std::string (*make)(const std::string& at, const std::string& target);
  };
  const Case cases[] = {
      {"a link to another service's socket",
       [](const std::string& at, const std::string& target) { return symlink(target.c_str(), at.c_str()) == 0 ? "" : "no link"s; }},
      {"a folder", [](const std::string& at, const std::string&) { return mkdir(at.c_str(), 0700) == 0 ? "" : "no folder"s; }},
      {"a file", [](const std::string& at, const std::string&) {
         std::ofstream(at) << "x";
         return ""s;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.make(viewersPath, elsewhere), "");
    Started started = startProgram(root, {"-ts"}, static_cast<uid_t>(-1), box->programEnvironment());
    sendAll(started.client, "GET /stablepids=1 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(receiveAll(started.client, 10), kLiveRefusal);
    close(started.client);
    EXPECT_EQ(waitExit(started.pid, 10), 1);
    EXPECT_LT(accept4(service, nullptr, nullptr, SOCK_CLOEXEC), 0) << "the other service was reached";
    EXPECT_TRUE(anyLineStartsWith(runnerLines(started.pid), "the viewer socket " + viewersPath + " is no socket of this user"))
        << root.log();
    std::system(("rm -rf '" + viewersPath + "'").c_str());
  }
  close(service);
  EXPECT_TRUE(runningInstances().empty());
}

// The slots and the viewers' socket are in the runtime folder (<root>/run/kalvinter), made 0700
// for this user alone; anything else at its path is not used, and the request gets 503.
TEST_F(Viewers, TheRuntimeFilesAreInAFolderOfThisUserAlone) {
  start(3);
  const std::string folder = root.path + "/run/kalvinter";
  const std::string elsewhere = root.path + "/elsewhere";
  struct Case {
    const char* what;
    const char* mode;
    std::string make;  // a shell command, "" for nothing
    bool streams;
  };
  const Case cases[] = {
      {"nothing there: the folder is made", "-ts", "", true},
      {"a link to this user's folder", "-ts", "mkdir -m 700 " + elsewhere + " && ln -s " + elsewhere + " " + folder, false},
      {"another user's folder", "-tsfile", "mkdir -m 700 " + folder + " && chown 65534 " + folder, false},
  };
  root.writeFile("/rec.ts", std::string(188 * 1000, 'G'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::system(("rm -rf '" + folder + "' '" + elsewhere + "'").c_str());
    if (!c.make.empty()) {
      ASSERT_EQ(std::system(c.make.c_str()), 0);
    }
    if (c.streams) {
      Viewer viewer(root, *box);
      ASSERT_TRUE(viewer.receivesMore(kLiveStreamAnswer.size() + 50 * 188)) << root.log();
      struct stat status{};
      ASSERT_EQ(lstat(folder.c_str(), &status), 0);
      EXPECT_TRUE(S_ISDIR(status.st_mode));
      EXPECT_EQ(status.st_mode & 0777, 0700u);
      EXPECT_EQ(lstat((folder + "/slots").c_str(), &status), 0);
      EXPECT_TRUE(S_ISREG(status.st_mode));
      EXPECT_EQ(lstat((folder + "/viewers").c_str(), &status), 0);
      EXPECT_TRUE(S_ISSOCK(status.st_mode));
      EXPECT_EQ(commandOutput("ls -A '" + root.path + "/tmp' | grep -c -e slots -e viewers"), "0\n");
      viewer.end();
      EXPECT_EQ(waitExit(viewer.pid(), 10), 0);
      continue;
    }
    Started started = startProgram(root, {c.mode}, static_cast<uid_t>(-1), box->programEnvironment());
    sendAll(started.client, c.mode == "-ts"s ? "GET / HTTP/1.1\r\n\r\n" : "GET /rec.ts HTTP/1.1\r\n\r\n");
    const std::string received = receiveAll(started.client, 10);
    EXPECT_TRUE(received.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << received.substr(0, 100);
    close(started.client);
    EXPECT_EQ(waitExit(started.pid, 10), 1);
    EXPECT_TRUE(anyLineStartsWith(runnerLines(started.pid), "runtime folder " + folder + ": ")) << root.log();
    EXPECT_EQ(commandOutput("ls -A '" + elsewhere + "' 2>/dev/null | wc -l"), "0\n") << "nothing made through the link";
  }
  EXPECT_TRUE(runningInstances().empty());
}

// A viewer that leaves while nothing is written to it (the broadcast paused, as for a while
// after a zap) frees its place at once: a player that comes back at once is taken on.
TEST_F(Viewers, AViewerThatLeavesFreesItsPlaceAtOnce) {
  start(2);
  auto first = join();
  auto second = join();
  const pid_t runner = first->pid();
  ASSERT_EQ(box->control("pause").rfind("ok", 0), 0u);
  second->end();
  for (int i = 0; i < 200 && !anyLineStartsWith(runnerLines(runner), "viewer #1 closed: the client has gone"); ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(anyLineStartsWith(runnerLines(runner), "viewer #1 closed: the client has gone")) << root.log();
  Viewer back(root, *box);
  EXPECT_EQ(waitExit(back.pid(), 10), 0) << "handed over, not refused";
  ASSERT_EQ(box->control("resume").rfind("ok", 0), 0u);
  EXPECT_TRUE(back.receivesMore(kLiveStreamAnswer.size() + 200 * 188)) << root.log();
  EXPECT_TRUE(first->receivesMore(200 * 188));
  back.end();
  first->end();
  EXPECT_EQ(waitExit(runner, 10), 0);
}

// Connections to the viewers' socket that send nothing are waited for by the loop, not by the
// stream: a viewer handed over meanwhile is taken on before any of them is given up, and more
// of them than the loop keeps push out the oldest, with a bounded number of lines.
TEST_F(Viewers, ASilentConnectionNeverHoldsTheStream) {
  start(3);
  auto first = join();
  const pid_t runner = first->pid();
  const auto connectSilently = [&] {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(kv::connectUnix(fd, root.path + "/run/kalvinter/viewers"), 0) << std::strerror(errno);
    return fd;
  };
  const int silent = connectSilently();
  auto second = join();
  EXPECT_EQ(waitExit(second->pid(), 10), 0) << "handed over";
  EXPECT_TRUE(anyLineStartsWith(runnerLines(runner), "viewer #1 joined")) << root.log();
  EXPECT_FALSE(anyLineStartsWith(runnerLines(runner), "viewer refused")) << "the silent one is still waited for";
  close(silent);
  const std::string refused = "viewer refused: a hand-off of 0 descriptors";
  for (int i = 0; i < 200 && !anyLineStartsWith(runnerLines(runner), refused); ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(anyLineStartsWith(runnerLines(runner), refused)) << root.log();

  std::vector<int> crowd;
  for (int i = 0; i < 40; ++i) crowd.push_back(connectSilently());
  const std::string givenUp = "viewer refused: no hand-off came on a connection, given up for a newer one";
  const auto givenUpLines = [&] {
    const std::vector<std::string> lines = runnerLines(runner);
    return std::count(lines.begin(), lines.end(), givenUp);
  };
  // 32 given up; the line allows 8 in all, the one above included, then counts.
  for (int i = 0; i < 200 && givenUpLines() < 7; ++i) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_GE(givenUpLines(), 7) << root.log();
  auto third = join();
  EXPECT_EQ(waitExit(third->pid(), 10), 0) << "handed over";
  EXPECT_TRUE(first->receivesMore(200 * 188));
  for (const int fd : crowd) close(fd);
  third->end();
  second->end();
  first->end();
  EXPECT_EQ(waitExit(runner, 10), 0);
  const std::vector<std::string> lines = runnerLines(runner);
  EXPECT_LE(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("viewer refused"); }), 8);
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.ends_with(" more \"viewer refused\" lines not logged");
  })) << "the rest counted";
}

// Viewers join, leave and zap at random beside one that stays: the running process neither
// gains descriptors nor memory, and nothing is left running. 20 s here (the loop is the same for
// any length; KV_CHURN_SECONDS sets another).
TEST_F(Viewers, JoiningLeavingAndZappingAtRandomLeavesNothingBehind) {
  start(4);
  auto staying = join();
  const pid_t runner = staying->pid();
  // Each service has its own number of filters: the count is taken on the same one.
  auto descriptorsOnAlpha = [&] {
    box->control("zap Alpha");
    EXPECT_TRUE(staying->receivesMore(500 * 188));
    return openDescriptors(runner);
  };
  const int descriptorsAlone = descriptorsOnAlpha();
  const char* seconds = std::getenv("KV_CHURN_SECONDS");
  const auto length = std::chrono::seconds(seconds != nullptr ? std::atoi(seconds) : 20);
  std::mt19937 random(20);
  std::vector<std::unique_ptr<Viewer>> churn;
  std::vector<pid_t> handedOver;
  long rssAfterWarmUp = -1;
  const auto begin = std::chrono::steady_clock::now();
  for (int step = 0; std::chrono::steady_clock::now() - begin < length; ++step) {
    switch (random() % 3) {
      case 0:
        // One place stays free for a viewer that has left but is not yet noticed.
        if (churn.size() < 2) {
          churn.push_back(std::make_unique<Viewer>(root, *box));
          handedOver.push_back(churn.back()->pid());
        }
        break;
      case 1:
        if (!churn.empty()) churn.erase(churn.begin() + static_cast<long>(random() % churn.size()));
        break;
      case 2:
        box->control("zap next");
        break;
    }
    std::this_thread::sleep_for(milliseconds(100 + random() % 400));
    if (step == 10) rssAfterWarmUp = residentKb(runner);
  }
  churn.clear();
  for (const pid_t pid : handedOver) EXPECT_EQ(waitExit(pid, 5), 0);
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_TRUE(staying->receivesMore(200 * 188)) << "the one that stayed streams on";
  EXPECT_EQ(descriptorsOnAlpha(), descriptorsAlone) << "every viewer's descriptor closed";
  EXPECT_LT(residentKb(runner) - rssAfterWarmUp, 512) << "no memory growth";
  EXPECT_NE(box->control("status").find("\"dvrPeak\":1"), std::string::npos);
  staying->end();
  EXPECT_EQ(waitExit(runner, 10), 0);
  EXPECT_TRUE(runningInstances().empty());
}

}  // namespace
}  // namespace kvtest
