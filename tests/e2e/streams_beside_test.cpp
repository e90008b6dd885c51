// Several streams at once (maxviewers above 1): recordings stream beside the live stream, each
// holding one of the slots, and a request that finds none free is refused without ending
// anybody; a stream's end frees its slot. With the default a recording ends the live stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/random_bytes.h"
#include "e2e/harness.h"
#include "e2e/live_box.h"
#include "e2e/viewer_client.h"
#include "e2e/ts_view.h"

namespace kvtest {
namespace {

// Far more than the sockets hold while their clients do not read: a recording streams on
// until its client has read it.
constexpr std::size_t kRecordingSize = 8'000'000;
const std::string kRecordingRequest = "GET /rec.ts HTTP/1.1\r\n\r\n";
const std::string kRefusal = "HTTP/1.1 503 Service Unavailable\r\nServer: kalvinter 1.1 (tsfile)\r\n\r\n";

// Takes a little of a recording's stream every 100 ms on a thread of its own until stopped:
// a client that watches slowly, which never counts as idle.
class KeepReading {
 public:
  explicit KeepReading(int fd) : thread_([this, fd] {
    while (!stop_) {
      received_ += receiveAtLeast(fd, 4096, 0.1);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }) {}
  ~KeepReading() { stop(); }
  KeepReading(const KeepReading&) = delete;
  KeepReading& operator=(const KeepReading&) = delete;
  std::string stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    return std::move(received_);
  }

 private:
  std::atomic<bool> stop_{false};
  std::string received_;
  std::thread thread_;
};

class StreamsBeside : public ::testing::Test {
 protected:
  TempRoot root;
  std::string recording;
  std::unique_ptr<LiveBox> box;

  void SetUp() override {
    recording = randomBytes(kRecordingSize, 7);
    root.writeFile("/rec.ts", recording);
    box = std::make_unique<LiveBox>(root);
    ASSERT_TRUE(box->ready());
  }

  // A recording request whose answer and first bytes have come: it streams.
  Started startRecording(std::string& received) {
    Started started = startProgram(root, {"-tsfile"});
    sendAll(started.client, kRecordingRequest);
    received = receiveAtLeast(started.client, kFileStreamAnswer.size() + 100'000, 20);
    EXPECT_EQ(received.substr(0, kFileStreamAnswer.size()), kFileStreamAnswer) << root.log();
    return started;
  }

  // Reads the rest of a recording and sees it end in order.
  void finishRecording(Started& started, std::string& received) {
    received += receiveAll(started.client, 60);
    EXPECT_TRUE(streamBody(received) == recording) << streamBody(received).size() << " bytes";
    close(started.client);
    EXPECT_EQ(waitExit(started.pid, 10), 0);
  }
};

TEST_F(StreamsBeside, RecordingsAndTheLiveStreamShareTheSlots) {
  root.writeConfig("maxviewers = 3\n");
  // Both recordings' clients keep taking bytes: no slot is given up for a newcomer.
  std::string firstReceived;
  Started first = startRecording(firstReceived);
  KeepReading firstReader(first.client);
  Viewer live(root, *box);
  ASSERT_TRUE(live.receivesMore(kLiveStreamAnswer.size() + 100 * 188)) << root.log();
  std::string secondReceived;
  Started second = startRecording(secondReceived);
  KeepReading secondReader(second.client);

  // The fourth finds every slot taken: refused, and nobody ends.
  Started fourth = startProgram(root, {"-tsfile"});
  sendAll(fourth.client, kRecordingRequest);
  EXPECT_EQ(receiveAll(fourth.client, 20), kRefusal);
  close(fourth.client);
  EXPECT_EQ(waitExit(fourth.pid, 10), 1);
  EXPECT_TRUE(countStartingWith(root.logMessagesOf(fourth.pid), "request refused: all 3 stream slots are taken") > 0)
      << testing::PrintToString(root.logMessagesOf(fourth.pid));
  std::vector<pid_t> streaming{first.pid, second.pid, live.pid()};
  std::sort(streaming.begin(), streaming.end());
  EXPECT_EQ(runningInstances(), streaming);
  EXPECT_TRUE(live.receivesMore(100 * 188));

  // The first recording's end frees its slot for the next.
  firstReceived += firstReader.stop();
  secondReceived += secondReader.stop();
  finishRecording(first, firstReceived);
  std::string fifthReceived;
  Started fifth = startRecording(fifthReceived);
  finishRecording(fifth, fifthReceived);
  finishRecording(second, secondReceived);

  EXPECT_TRUE(live.receivesMore(100 * 188));
  const std::string liveReceived = live.end();
  EXPECT_EQ(waitExit(live.pid(), 10), 0);
  ASSERT_EQ(liveReceived.substr(0, kLiveStreamAnswer.size()), kLiveStreamAnswer);
  bool aligned = false;
  const std::vector<TsView> packets = packetsOf(streamBody(liveReceived), &aligned);
  EXPECT_TRUE(aligned);
  EXPECT_EQ(continuityBreaks(packets), std::vector<std::string>{});
  for (const std::string& line : root.logMessages()) EXPECT_FALSE(line.starts_with("other instance of kalvinter killed")) << line;
  EXPECT_EQ(runningInstances(), std::vector<pid_t>{});
}

// Recordings whose clients take nothing (a paused player) hold their slots only until a request
// finds every slot taken: then the one idle for longest, 5 s at least, gives its slot up and
// ends, with a line; one that takes bytes, or has been idle for less, is never ended for it.
TEST_F(StreamsBeside, AnIdleRecordingGivesItsSlotUpToANewRequest) {
  root.writeConfig("maxviewers = 4\n");
  const auto startIdle = [&] {
    Started started = startProgram(root, {"-tsfile"});
    sendAll(started.client, kRecordingRequest);
    EXPECT_EQ(receiveAtLeast(started.client, kFileStreamAnswer.size(), 20).substr(0, kFileStreamAnswer.size()),
              kFileStreamAnswer);
    return started;
  };
  Viewer live(root, *box);
  ASSERT_TRUE(live.receivesMore(kLiveStreamAnswer.size() + 100 * 188)) << root.log();
  Started idleLongest = startIdle();
  std::string activeReceived;
  Started active = startRecording(activeReceived);
  KeepReading activeReader(active.client);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Started idle = startIdle();
  std::this_thread::sleep_for(std::chrono::seconds(6));

  const auto toldLine = [&](pid_t requester, pid_t holder) {
    const std::string why = ": the recording of instance " + std::to_string(holder) + " has taken no byte for ";
    const std::vector<std::string> lines = root.logMessagesOf(requester);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with("stream slot ") && line.find(why) != std::string::npos && line.ends_with(" s, told to stop for this request");
    });
  };
  // A viewer joining the running live stream, then a recording: each is served, and the
  // idlest recording ends for it.
  Viewer joining(root, *box);
  EXPECT_EQ(waitExit(joining.pid(), 10), 0) << "handed over";
  EXPECT_TRUE(joining.receivesMore(kLiveStreamAnswer.size() + 100 * 188)) << root.log();
  EXPECT_EQ(waitExit(idleLongest.pid, 10), 0);
  EXPECT_TRUE(toldLine(joining.pid(), idleLongest.pid)) << root.log();
  std::string newcomerReceived;
  Started newcomer = startRecording(newcomerReceived);
  EXPECT_EQ(waitExit(idle.pid, 10), 0);
  EXPECT_TRUE(toldLine(newcomer.pid, idle.pid)) << root.log();

  // Every holder now takes bytes or has been idle for less than 5 s.
  Started refused = startProgram(root, {"-tsfile"});
  sendAll(refused.client, kRecordingRequest);
  EXPECT_EQ(receiveAll(refused.client, 20), kRefusal);
  close(refused.client);
  EXPECT_EQ(waitExit(refused.pid, 10), 1);
  EXPECT_TRUE(countStartingWith(root.logMessagesOf(refused.pid), "request refused: all 4 stream slots are taken") > 0);

  activeReceived += activeReader.stop();
  finishRecording(active, activeReceived);
  finishRecording(newcomer, newcomerReceived);
  joining.end();
  live.end();
  EXPECT_EQ(waitExit(live.pid(), 10), 0);
  close(idleLongest.client);
  close(idle.client);
  EXPECT_EQ(runningInstances(), std::vector<pid_t>{});
}

// One stream at a time, as ever: the recording's request ends the live stream.
TEST_F(StreamsBeside, WithTheDefaultARecordingEndsTheLiveStream) {
  root.writeConfig();
  Viewer live(root, *box);
  ASSERT_TRUE(live.receivesMore(kLiveStreamAnswer.size() + 100 * 188)) << root.log();
  std::string received;
  Started recordingClient = startRecording(received);
  EXPECT_EQ(waitExit(live.pid(), 10), 0);
  EXPECT_TRUE(countStartingWith(root.logMessagesOf(recordingClient.pid),
                                "other instance of kalvinter killed " + std::to_string(live.pid())) > 0);
  finishRecording(recordingClient, received);
  live.end();
  EXPECT_EQ(runningInstances(), std::vector<pid_t>{});
}

}  // namespace
}  // namespace kvtest
