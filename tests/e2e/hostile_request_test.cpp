// Requests a guest on the home network may send to file mode. Each ends with its stated
// answer and exit status, nothing but a .ts regular file reaches the client, the process
// ends (none is left running), and it does not spin on the way (little processor time).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include "common/file_root_race.h"
#include "common/random_bytes.h"
#include "e2e/harness.h"

namespace kvtest {
namespace {

using namespace std::string_literals;

const std::string kRefused = "HTTP/1.1 400 Bad request\r\nServer: kalvinter 1.1 (tsfile)\r\n\r\n";
const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nServer: kalvinter 1.1 (tsfile)\r\n\r\n";
// A process that spins uses a core for as long as it lives; one that waits uses next to none.
constexpr double kMaxCpuSeconds = 3.0;
constexpr uid_t kKeepUser = static_cast<uid_t>(-1);
constexpr uid_t kNobody = 65534;

enum class ClientDoes { sendsTheLine, closesBeforeTheLineEnds, neverEndsTheLine };

struct Hostile {
  const char* name;
  std::string request;
  ClientDoes client;
  std::string received;  // the whole of what reaches the client
  int status;
  std::string logged;  // one of the process's log lines begins with this
  bool asUnprivilegedUser = false;
  bool inFileRoot = false;  // with fileroot set to <root>/media
};

class HostileRequest : public ::testing::Test {
 protected:
  TempRoot root;
  const std::string recording = randomBytes(30000, 1);
  const std::string eightBitRecording = randomBytes(5000, 2);
  const std::string mediaRecording = randomBytes(20000, 3);

  void SetUp() override {
    // Readable by the unprivileged user of one case, as its configuration must be; the log is
    // given to the user of each case, as only that user's own file becomes the log.
    chmod(root.path.c_str(), 0755);
    root.writeFile("/log", "");
    root.writeConfig();
    root.writeFile("/rec.ts", recording);
    root.writeFile("/REC.TS", recording);
    root.writeFile("/secret.txt", "root:secret\n");
    root.writeFile("/\xc3\xa4\xff.ts", eightBitRecording);
    root.writeFile("/unreadable.ts", "not for the guest\n");
    chmod((root.path + "/unreadable.ts").c_str(), 0);
    ASSERT_EQ(mkdir((root.path + "/dir.ts").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo((root.path + "/fifo.ts").c_str(), 0644), 0);
    // /dev/zero would stream zeros for ever.
    std::string device = root.path + "/zero.ts";
    if (mknod(device.c_str(), S_IFCHR | 0644, makedev(1, 5)) != 0) {
      ASSERT_EQ(symlink("/dev/zero", device.c_str()), 0);
    }
    // A regular file whose every read fails, as on a failing disk.
    ASSERT_EQ(symlink("/proc/self/mem", (root.path + "/failing.ts").c_str()), 0);

    root.writeFile("/media/in.ts", mediaRecording);
    root.writeFile("/media/unreadable.ts", "not for the guest\n");
    chmod((root.path + "/media/unreadable.ts").c_str(), 0);
    ASSERT_EQ(mkdir((root.path + "/media/dir.ts").c_str(), 0755), 0);
    ASSERT_EQ(symlink("in.ts", (root.path + "/media/link-in.ts").c_str()), 0);
    ASSERT_EQ(symlink("../rec.ts", (root.path + "/media/link-out.ts").c_str()), 0);
  }

  void check(const Hostile& c) {
    SCOPED_TRACE(c.name);
    root.writeConfig(c.inFileRoot ? "fileroot = " + root.path + "/media\n" : "");
    uid_t user = c.asUnprivilegedUser && geteuid() == 0 ? kNobody : kKeepUser;
    ASSERT_EQ(chown((root.path + "/log").c_str(), user == kKeepUser ? geteuid() : user, static_cast<gid_t>(-1)), 0);
    Started started = startProgram(root, {"-tsfile"}, user);
    sendAll(started.client, c.request);
    std::string received;
    if (c.client == ClientDoes::closesBeforeTheLineEnds) {
      close(started.client);
    } else {
      received = receiveAll(started.client, 40);
      close(started.client);
    }
    double cpuSeconds = 0;
    EXPECT_EQ(waitExit(started.pid, 40, &cpuSeconds), c.status);
    EXPECT_LT(cpuSeconds, kMaxCpuSeconds);
    EXPECT_TRUE(received == c.received) << "received " << received.size() << " bytes: "
                                        << testing::PrintToString(received.substr(0, 200));
    std::vector<std::string> lines = root.logMessagesOf(started.pid);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with(c.logged);
    })) << "no log line " << c.logged;
  }
};

TEST_F(HostileRequest, EachEndsAsStatedAndOnlyARecordingIsSent) {
  using enum ClientDoes;
  const std::string noTs = "request refused: no .ts in the path";
  const Hostile cases[] = {
      {"a recording", "GET /rec.ts HTTP/1.1\r\n", sendsTheLine, kFileStreamAnswer + recording, 0, "EXIT"},
      {"NUL before .ts", "GET /secret.txt\0.ts HTTP/1.1\r\n"s, sendsTheLine, kRefused, 1, noTs},
      {"absolute path, NUL before .ts", "GET /" + root.path + "/secret.txt\0.ts HTTP/1.1\r\n"s, sendsTheLine,
       kRefused, 1, noTs},
      {"NUL after .ts", "GET /rec.ts\0/../secret.txt HTTP/1.1\r\n"s, sendsTheLine, kFileStreamAnswer + recording, 0,
       "EXIT"},
      {"no .ts", "GET /secret.txt HTTP/1.1\r\n", sendsTheLine, kRefused, 1, noTs},
      {"upper-case .TS", "GET /REC.TS HTTP/1.1\r\n", sendsTheLine, kRefused, 1, noTs},
      {".. behind the .ts", "GET /dir.ts/../secret.txt HTTP/1.1\r\n", sendsTheLine, kNotFound, 1,
       "dir.ts is not a regular file"},
      {"a directory", "GET /dir.ts HTTP/1.1\r\n", sendsTheLine, kNotFound, 1, "dir.ts is not a regular file"},
      {"a FIFO", "GET /fifo.ts HTTP/1.1\r\n", sendsTheLine, kNotFound, 1, "fifo.ts is not a regular file"},
      {"a device node", "GET /zero.ts HTTP/1.1\r\n", sendsTheLine, kNotFound, 1, "zero.ts is not a regular file"},
      {"a file that is not there", "GET /missing.ts HTTP/1.1\r\n", sendsTheLine, kNotFound, 1,
       "cannot open missing.ts: No such file or directory"},
      {"a file the process cannot read", "GET /unreadable.ts HTTP/1.1\r\n", sendsTheLine, kNotFound, 1,
       "cannot open unreadable.ts: Permission denied", true},
      {"every read fails", "GET /failing.ts HTTP/1.1\r\n", sendsTheLine, kFileStreamAnswer, 0,
       "read error on the recording: Input/output error"},
      {"a line of 94000 bytes, logged by its beginning", "GET /" + std::string(94000 - 5, 'a'), sendsTheLine, kRefused,
       1, "request GET /" + std::string(300 - 5, 'a') + "... (93700 more bytes)"},
      {"a line that never ends", "GET /rec", neverEndsTheLine, kRefused, 1, noTs},
      {"a client that closes before its line ends", "GET /rec.ts", closesBeforeTheLineEnds, "", 1,
       "request refused: the client closed before the end of its request line"},
      {"8-bit bytes in the path", "GET /\xc3\xa4\xff.ts HTTP/1.1\r\n", sendsTheLine, kFileStreamAnswer + eightBitRecording, 0,
       "EXIT"},
      {"an escape byte in the path", "GET /rec\x1b[2J.ts HTTP/1.1\r\n", sendsTheLine, kRefused, 1, noTs},
      {"a carriage return in the path", "GET /secret.txt\r.ts HTTP/1.1\r\n", sendsTheLine, kRefused, 1, noTs},
      {"another method", "POST /rec.ts HTTP/1.1\r\n", sendsTheLine, kRefused, 1,
       "request refused: only GET and HEAD are served"},
  };
  for (const Hostile& c : cases) check(c);
}

TEST_F(HostileRequest, InsideFileRootEverythingButARegularFileThereIsRefusedBeforeTheAnswer) {
  using enum ClientDoes;
  const std::string media = root.path + "/media";
  const Hostile cases[] = {
      {"a recording", "GET /in.ts HTTP/1.1\r\n", sendsTheLine, kFileStreamAnswer + mediaRecording, 0, "EXIT", false, true},
      {"its absolute path", "GET /" + media + "/in.ts HTTP/1.1\r\n", sendsTheLine, kFileStreamAnswer + mediaRecording, 0,
       "EXIT", false, true},
      {"a symbolic link inside", "GET /link-in.ts HTTP/1.1\r\n", sendsTheLine, kFileStreamAnswer + mediaRecording, 0,
       "EXIT", false, true},
      {"..", "GET /../rec.ts HTTP/1.1\r\n", sendsTheLine, kRefused, 1,
       "request refused: ../rec.ts lies outside fileroot", false, true},
      {"an absolute path outside", "GET /" + root.path + "/rec.ts HTTP/1.1\r\n", sendsTheLine, kRefused, 1,
       "request refused: " + root.path + "/rec.ts lies outside fileroot", false, true},
      {"a symbolic link out", "GET /link-out.ts HTTP/1.1\r\n", sendsTheLine, kRefused, 1,
       "request refused: link-out.ts lies outside fileroot", false, true},
      {"a directory", "GET /dir.ts HTTP/1.1\r\n", sendsTheLine, kRefused, 1,
       media + "/dir.ts is not a regular file", false, true},
      {"a file that is not there", "GET /missing.ts HTTP/1.1\r\n", sendsTheLine, kRefused, 1,
       "request refused: missing.ts: No such file or directory", false, true},
      {"a file the process cannot read", "GET /unreadable.ts HTTP/1.1\r\n", sendsTheLine, kRefused, 1,
       "request refused: unreadable.ts: Permission denied", true, true},
      {"NUL before .ts", "GET /../secret.txt\0.ts HTTP/1.1\r\n"s, sendsTheLine, kRefused, 1,
       "request refused: no .ts in the path", false, true},
  };
  for (const Hostile& c : cases) check(c);
}

// Someone who may write inside fileroot swaps a folder for a link to a folder outside, and a
// recording for a link to one outside, while guests ask for them again and again: each
// request gets the recording inside or a refusal, never a byte from outside.
TEST_F(HostileRequest, NamesSwappedInsideFileRootDuringRequestsNeverServeAFileOutside) {
  FileRootRace race(root.path + "/race", mediaRecording, recording);
  ASSERT_TRUE(race.ready());
  root.writeConfig("fileroot = " + race.media + "\n");
  int served = 0;
  int refused = 0;
  for (int round = 0; round < 150; ++round) {
    for (const char* name : race.kNames) {
      Started started = startProgram(root, {"-tsfile"});
      sendAll(started.client, "GET /" + std::string(name) + " HTTP/1.1\r\n\r\n");
      const std::string received = receiveAll(started.client, 40);
      close(started.client);
      const int status = waitExit(started.pid, 40);
      if (received == kFileStreamAnswer + mediaRecording) {
        EXPECT_EQ(status, 0);
        ++served;
      } else {
        EXPECT_NE(received, kFileStreamAnswer + recording) << name << " in round " << round << ": the file outside";
        EXPECT_TRUE(received == kRefused || received == kNotFound)
            << name << " in round " << round << ": " << testing::PrintToString(received.substr(0, 100));
        EXPECT_EQ(status, 1);
        ++refused;
      }
    }
  }
  EXPECT_GT(served, 0) << "the race let no request through: it tested nothing";
  EXPECT_GT(refused, 0) << "the race never met a request: it tested nothing";
}

}  // namespace
}  // namespace kvtest
