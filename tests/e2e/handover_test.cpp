// The hand-over between instances as clients race for the stream: requests a few
// milliseconds apart, in mixes of live and file mode, each race run many times while the
// stream of the round before still runs. The newest request that streams gets its stream,
// every other instance ends in order (an answer, or the end of its stream; never a signal's
// default action), nothing else is left running, and the stand-in box, which would let two
// readers in, never sees two DVR readers at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/exec_image.h"
#include "common/random_bytes.h"
#include "e2e/harness.h"
#include "e2e/live_box.h"
#include "e2e/ts_view.h"

namespace kvtest {
namespace {

using namespace std::string_literals;

const std::string kLiveHead = "HTTP/1.1 200 OK\r\nServer: kalvinter 1.1 (ts)\r\nContent-Type: video/mp2t\r\n\r\n";
constexpr std::size_t kRecordingSize = 4'000'000;
constexpr std::size_t kRangeFirst = 1'000'000;
constexpr std::size_t kRangeLast = 1'099'999;

enum class Kind { liveGet, liveHead, fileGet, fileRange };

bool isLive(Kind kind) { return kind == Kind::liveGet || kind == Kind::liveHead; }

struct Request {
  Kind kind;
  int afterMs;  // after the start of the one before
};

struct Instance {
  Kind kind;
  Started started;
  std::string received;
  std::chrono::system_clock::time_point startedAt = std::chrono::system_clock::now();
};

// When the log says that `pid` was killed (the log's own clock, microseconds).
std::optional<std::chrono::system_clock::time_point> killedAt(const std::string& log, pid_t pid) {
  const std::string line = "\tother instance of kalvinter killed " + std::to_string(pid) + "\n";
  const std::size_t at = log.find(line);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t lineStart = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  std::tm local{};
  long micros = 0;
  const char* rest = strptime(log.c_str() + lineStart, "%d-%m-%Y %H:%M:%S", &local);
  if (rest == nullptr || std::sscanf(rest, ".%ld", &micros) != 1) return std::nullopt;
  local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::microseconds(micros);
}

// Received until the answer's header is whole, the peer closes or the time is up.
void receiveHeader(Instance& instance) {
  while (instance.received.find("\r\n\r\n") == std::string::npos) {
    const std::string part = receiveAtLeast(instance.started.client, 1, 20);
    if (part.empty()) return;
    instance.received += part;
  }
}

// boxprobe holding the DVR open until its input closes: a reader that is no instance of the
// program, which no hand-over ends. Started by a bare name, as every helper.
struct DvrHolder {
  pid_t pid = -1;
  int input = -1;

  DvrHolder(const TempRoot& root, const LiveBox& box) {
    int ends[2];
    if (pipe(ends) != 0) return;
    const std::vector<std::string> environment = box.programEnvironment();
    const std::string folder = buildDir() + "/tools/boxsim";
    std::vector<std::string> additions = environment;
    additions.push_back("KALVINTER_ROOT=" + root.path);
    const ExecImage image({"./boxprobe"}, additions);
    pid = fork();
    if (pid == 0) {
      dup2(ends[0], 0);
      close(ends[1]);
      const int quiet = open("/dev/null", O_WRONLY);
      dup2(quiet, 1);
      if (chdir(folder.c_str()) != 0) _exit(126);
      image.exec("./boxprobe");
      _exit(127);
    }
    close(ends[0]);
    input = ends[1];
    const std::string command = "open dvr rdonly\n";
    if (write(input, command.data(), command.size()) != static_cast<ssize_t>(command.size())) ADD_FAILURE();
  }
  ~DvrHolder() {
    close(input);
    waitExit(pid, 10);
  }
  DvrHolder(const DvrHolder&) = delete;
  DvrHolder& operator=(const DvrHolder&) = delete;
};

class Handover : public ::testing::Test {
 protected:
  TempRoot root;
  std::string recording;
  std::unique_ptr<LiveBox> box;
  // The one that streams since the round before.
  std::unique_ptr<Instance> holder;

  void SetUp() override {
    root.writeConfig();
    recording = randomBytes(kRecordingSize, 5);
    root.writeFile("/rec.ts", recording);
    box = std::make_unique<LiveBox>(root);
    ASSERT_TRUE(box->ready());
    ASSERT_EQ(box->control("dvr-readers 2").rfind("ok", 0), 0u);
  }

  void TearDown() override {
    if (holder != nullptr) {
      close(holder->started.client);
      EXPECT_EQ(waitExit(holder->started.pid, 10), 0);
    }
  }

  Instance start(Kind kind) {
    Instance instance{kind, startProgram(root, {isLive(kind) ? "-ts" : "-tsfile"}, static_cast<uid_t>(-1),
                                         box->programEnvironment()), ""};
    const std::string requests[] = {
        "GET / HTTP/1.1\r\n\r\n",
        "HEAD / HTTP/1.1\r\n\r\n",
        "GET /rec.ts HTTP/1.1\r\n\r\n",
        "GET /rec.ts HTTP/1.1\r\nRange: bytes=" + std::to_string(kRangeFirst) + "-" + std::to_string(kRangeLast) + "\r\n\r\n",
    };
    sendAll(instance.started.client, requests[static_cast<int>(kind)]);
    return instance;
  }

  // The newest request that streams: its answer, and with `watch` the stream itself.
  void checkStreams(Instance& instance, bool watch) {
    if (instance.kind == Kind::fileRange) {
      instance.received = receiveAll(instance.started.client, 20);
      const std::string body = streamBody(instance.received);
      EXPECT_EQ(instance.received.rfind("HTTP/1.1 206 Partial Content\r\n", 0), 0u);
      EXPECT_TRUE(body == recording.substr(kRangeFirst, kRangeLast - kRangeFirst + 1)) << body.size() << " bytes";
      return;
    }
    receiveHeader(instance);
    const std::string& answer = isLive(instance.kind) ? kLiveStreamAnswer : kFileStreamAnswer;
    ASSERT_EQ(instance.received.substr(0, answer.size()), answer)
        << "pid " << instance.started.pid << "\n" << testing::PrintToString(root.logMessages());
    if (!watch) return;
    instance.received += receiveAtLeast(instance.started.client, 20 * 188, 20);
    const std::string body = streamBody(instance.received);
    if (isLive(instance.kind)) {
      bool aligned = false;
      const std::vector<TsView> packets = packetsOf(body, &aligned);
      EXPECT_TRUE(aligned);
      EXPECT_GE(packets.size(), 20u);
      EXPECT_EQ(continuityBreaks(packets), std::vector<std::string>{});
    } else {
      EXPECT_TRUE(body == recording.substr(0, body.size()));
    }
  }

  // One that does not stream (any more) has ended in order: the answer without a stream,
  // the refusal, or the start of a stream that a newer request cut.
  void checkEnded(Instance& instance) {
    receiveHeader(instance);
    // After an answer without a stream the program reads on until the client leaves.
    close(instance.started.client);
    const int status = waitExit(instance.started.pid, 10);
    const std::string& received = instance.received;
    SCOPED_TRACE("pid " + std::to_string(instance.started.pid) + " received " +
                 testing::PrintToString(received.substr(0, 100)));
    if (instance.kind == Kind::liveHead) {
      EXPECT_EQ(received, kLiveHead);
      EXPECT_EQ(status, 0);
      return;
    }
    const std::string refusal = "HTTP/1.1 503 Service Unavailable\r\nServer: kalvinter 1.1 ("s +
                                (isLive(instance.kind) ? "ts" : "tsfile") + ")\r\n\r\n";
    const std::string& answer = instance.kind == Kind::liveGet   ? kLiveStreamAnswer
                                : instance.kind == Kind::fileGet ? kFileStreamAnswer
                                                                 : "HTTP/1.1 206 Partial Content\r\n"s;
    // On a machine too busy for it to install its handler within the 2 s the newer one waits,
    // it is ended by SIGTERM's default action without a word; never sooner.
    if (received.empty() && status == 128 + SIGTERM && root.logMessagesOf(instance.started.pid).empty()) {
      const auto killed = killedAt(root.log(), instance.started.pid);
      ASSERT_TRUE(killed.has_value()) << "ended by SIGTERM, but no instance says it killed it";
      EXPECT_GE(*killed - instance.startedAt, std::chrono::milliseconds(1900)) << "killed while it was still starting";
      return;
    }
    EXPECT_TRUE(received == refusal || received.starts_with(answer));
    EXPECT_EQ(status, received == refusal ? 1 : 0) << testing::PrintToString(root.logMessagesOf(instance.started.pid));
  }

  void race(const std::vector<Request>& requests, bool watch) {
    std::vector<Instance> instances;
    for (const Request& request : requests) {
      std::this_thread::sleep_for(std::chrono::milliseconds(request.afterMs));
      instances.push_back(start(request.kind));
    }
    std::size_t newest = requests.size() - 1;
    while (requests[newest].kind == Kind::liveHead) --newest;
    checkStreams(instances[newest], watch);
    if (holder != nullptr) checkEnded(*holder);
    for (std::size_t i = 0; i < instances.size(); ++i) {
      if (i != newest) checkEnded(instances[i]);
    }
    holder = std::make_unique<Instance>(std::move(instances[newest]));
    // A Range request ends by itself once its bytes are out.
    if (holder->kind == Kind::fileRange) {
      close(holder->started.client);
      EXPECT_EQ(waitExit(holder->started.pid, 10), 0);
      holder.reset();
    }
    const std::vector<pid_t> left = holder != nullptr ? std::vector<pid_t>{holder->started.pid} : std::vector<pid_t>{};
    EXPECT_EQ(runningInstances(), left);
  }
};

TEST_F(Handover, TheNewestRequestThatStreamsGetsItAndEveryOtherEnds) {
  struct Race {
    const char* name;
    std::vector<Request> requests;
    int rounds;
  };
  std::vector<Request> burst;
  for (int i = 0; i < 50; ++i) burst.push_back({i % 3 == 1 ? Kind::fileGet : i % 3 == 2 ? Kind::fileRange : Kind::liveGet, i == 0 ? 0 : 6});
  const Race races[] = {
      {"two live requests at once", {{Kind::liveGet, 0}, {Kind::liveGet, 0}}, 40},
      {"two live requests 1 ms apart", {{Kind::liveGet, 0}, {Kind::liveGet, 1}}, 40},
      {"two live requests 4 ms apart", {{Kind::liveGet, 0}, {Kind::liveGet, 4}}, 40},
      {"two live requests 20 ms apart", {{Kind::liveGet, 0}, {Kind::liveGet, 20}}, 40},
      {"a Range request 3 ms after another", {{Kind::fileGet, 0}, {Kind::fileRange, 3}}, 40},
      {"HEAD then GET 1 ms apart", {{Kind::liveHead, 0}, {Kind::liveGet, 1}}, 40},
      {"50 live and file requests in 0.3 s", burst, 5},
  };
  for (const Race& r : races) {
    for (int round = 0; round < r.rounds; ++round) {
      SCOPED_TRACE(std::string(r.name) + ", round " + std::to_string(round));
      race(r.requests, round + 1 == r.rounds);
      if (HasFailure()) return;
    }
  }
  EXPECT_NE(box->control("status").find("\"dvrPeak\":1"), std::string::npos) << box->control("status");
}

// Requests that take no stream, each made while a live stream runs: each gets its answer and
// exit status and ends nobody, and the running stream flows on without a gap.
TEST_F(Handover, ARequestThatDoesNotStreamEndsNothing) {
  enum class Client { sendsTheRequest, closesEarly };
  struct Case {
    const char* name;
    const char* mode;
    std::string request;
    Client client;
    std::string answer;
    int status;
    std::string logged;  // one of the process's log lines begins with this
  };
  const std::string fileServer = "Server: kalvinter 1.1 (tsfile)\r\n";
  const std::string size = std::to_string(kRecordingSize);
  const std::string closedEarly = "request refused: the client closed before the end of its request line";
  const Case cases[] = {
      {"HEAD, live", "-ts", "HEAD / HTTP/1.1\r\n\r\n", Client::sendsTheRequest, kLiveHead, 0, "head request"},
      {"HEAD, file", "-tsfile", "HEAD /rec.ts HTTP/1.1\r\n\r\n", Client::sendsTheRequest,
       "HTTP/1.1 200 OK\r\n" + fileServer + "Content-Type: video/mp2t\r\nContent-Length: " + size + "\r\n\r\n", 0,
       "head request, " + size + " bytes"},
      {"400", "-ts", "POST / HTTP/1.1\r\n\r\n", Client::sendsTheRequest,
       "HTTP/1.1 400 Bad request\r\nServer: kalvinter 1.1 (ts)\r\n\r\n", 1, "request POST"},
      {"404", "-tsfile", "GET /missing.ts HTTP/1.1\r\n\r\n", Client::sendsTheRequest,
       "HTTP/1.1 404 Not Found\r\n" + fileServer + "\r\n", 1, "cannot open missing.ts: No such file or directory"},
      {"416", "-tsfile", "GET /rec.ts HTTP/1.1\r\nRange: bytes=" + size + "-\r\n\r\n", Client::sendsTheRequest,
       "HTTP/1.1 416 Range Not Satisfiable\r\n" + fileServer + "Content-Range: bytes */" + size + "\r\n\r\n", 1,
       "range bytes=" + size + "- not satisfiable"},
      {"a client that closes early", "-ts", "GET / HTTP/1", Client::closesEarly, "", 1, closedEarly},
      {"a connection without a byte", "-tsfile", "", Client::closesEarly, "", 1, closedEarly},
  };
  Instance viewer = start(Kind::liveGet);
  viewer.received = receiveAtLeast(viewer.started.client, kLiveStreamAnswer.size() + 50 * 188, 20);
  ASSERT_EQ(viewer.received.substr(0, kLiveStreamAnswer.size()), kLiveStreamAnswer) << root.log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Started started = startProgram(root, {c.mode}, static_cast<uid_t>(-1), box->programEnvironment());
    sendAll(started.client, c.request);
    std::string received;
    if (c.client == Client::sendsTheRequest) received = receiveAll(started.client, 20);
    close(started.client);
    EXPECT_EQ(waitExit(started.pid, 20), c.status);
    EXPECT_TRUE(received == c.answer) << testing::PrintToString(received.substr(0, 300));
    const std::vector<std::string> lines = root.logMessagesOf(started.pid);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(c.logged); }))
        << testing::PrintToString(lines);
    EXPECT_FALSE(std::any_of(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.starts_with("other instance of kalvinter killed"); }));
    const std::size_t before = viewer.received.size();
    viewer.received += receiveAtLeast(viewer.started.client, 50 * 188, 20);
    EXPECT_GE(viewer.received.size() - before, 50u * 188) << "the stream flows on";
  }
  EXPECT_EQ(runningInstances(), std::vector<pid_t>{viewer.started.pid});
  bool aligned = false;
  const std::vector<TsView> packets = packetsOf(streamBody(viewer.received), &aligned);
  EXPECT_TRUE(aligned);
  EXPECT_EQ(continuityBreaks(packets), std::vector<std::string>{});
  close(viewer.started.client);
  EXPECT_EQ(waitExit(viewer.started.pid, 20), 0);
  const std::vector<std::string> viewerLines = root.logMessagesOf(viewer.started.pid);
  EXPECT_EQ(std::count(viewerLines.begin(), viewerLines.end(), "caught SIGTERM, told to stop"), 0);
}

}  // namespace
}  // namespace kvtest

namespace kvtest {
namespace {

// A live request whose DVR cannot be had: the 503 answer, exit status 1, and the log line
// naming the device and the error; a busy DVR after the 2 s the hand-over gives others.
TEST(SourceUnavailable, ADvrThatCannotBeOpenedIsAnswered503WithItsError) {
  struct Case {
    const char* name;
    bool box;
    bool held;
    const char* error;
  };
  const Case cases[] = {
      {"no DVR device", false, false, "No such file or directory"},
      {"a DVR another reader holds", true, true, "Device or resource busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    root.writeConfig();
    std::unique_ptr<LiveBox> box = c.box ? std::make_unique<LiveBox>(root) : nullptr;
    std::unique_ptr<DvrHolder> holder = c.held ? std::make_unique<DvrHolder>(root, *box) : nullptr;
    if (holder != nullptr) {
      for (int i = 0; i < 500 && box->control("filters").find("\"dvr\":[]") != std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_EQ(box->control("filters").find("\"dvr\":[]"), std::string::npos) << "the holder has the DVR";
    }
    const std::vector<std::string> environment = box != nullptr ? box->programEnvironment() : std::vector<std::string>{};
    Started started = startProgram(root, {"-ts"}, static_cast<uid_t>(-1), environment);
    sendAll(started.client, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(receiveAll(started.client, 20), "HTTP/1.1 503 Service Unavailable\r\nServer: kalvinter 1.1 (ts)\r\n\r\n");
    close(started.client);
    EXPECT_EQ(waitExit(started.pid, 20), 1);
    const std::vector<std::string> lines = root.logMessagesOf(started.pid);
    const std::string line = "cannot open " + root.path + "/dev/dvb/card0/dvr1: " + c.error;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << testing::PrintToString(lines);
  }
}

}  // namespace
}  // namespace kvtest
