// Several streams at once (maxviewers above 1): recordings stream beside the live stream, each
// holding one of the slots, and a request that finds none free is refused without ending
// anybody; a stream's end frees its slot. With the default a recording ends the live stream.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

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

bool anyLineStartsWith(const std::vector<std::string>& lines, const std::string& start) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(start); });
}

class StreamsBeside : public ::testing::Test {
 protected:
  TempRoot root;
  std::string recording;
  std::unique_ptr<LiveBox> box;

  void SetUp() override {
    std::mt19937 generator(7);
    recording.resize(kRecordingSize);
    for (char& byte : recording) byte = static_cast<char>(generator());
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
  std::string firstReceived;
  Started first = startRecording(firstReceived);
  Viewer live(root, *box);
  ASSERT_TRUE(live.receivesMore(kLiveStreamAnswer.size() + 100 * 188)) << root.log();
  std::string secondReceived;
  Started second = startRecording(secondReceived);

  // The fourth finds every slot taken: refused, and nobody ends.
  Started fourth = startProgram(root, {"-tsfile"});
  sendAll(fourth.client, kRecordingRequest);
  EXPECT_EQ(receiveAll(fourth.client, 20), kRefusal);
  close(fourth.client);
  EXPECT_EQ(waitExit(fourth.pid, 10), 1);
  EXPECT_TRUE(anyLineStartsWith(root.logMessagesOf(fourth.pid), "request refused: all 3 stream slots are taken"))
      << testing::PrintToString(root.logMessagesOf(fourth.pid));
  std::vector<pid_t> streaming{first.pid, second.pid, live.pid()};
  std::sort(streaming.begin(), streaming.end());
  EXPECT_EQ(runningInstances(), streaming);
  EXPECT_TRUE(live.receivesMore(100 * 188));

  // The first recording's end frees its slot for the next.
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

// One stream at a time, as ever: the recording's request ends the live stream.
TEST_F(StreamsBeside, WithTheDefaultARecordingEndsTheLiveStream) {
  root.writeConfig();
  Viewer live(root, *box);
  ASSERT_TRUE(live.receivesMore(kLiveStreamAnswer.size() + 100 * 188)) << root.log();
  std::string received;
  Started recordingClient = startRecording(received);
  EXPECT_EQ(waitExit(live.pid(), 10), 0);
  EXPECT_TRUE(anyLineStartsWith(root.logMessagesOf(recordingClient.pid),
                                "other instance of kalvinter killed " + std::to_string(live.pid())));
  finishRecording(recordingClient, received);
  live.end();
  EXPECT_EQ(runningInstances(), std::vector<pid_t>{});
}

}  // namespace
}  // namespace kvtest
