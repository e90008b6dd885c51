// Seeking in recordings: a Range request gets exactly its bytes with a 206 answer, a range past
// the end a 416, HEAD the length alone; and a real player seeks by itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "common/random_bytes.h"
#include "e2e/harness.h"

namespace kvtest {
namespace {

constexpr const char* kServer = "Server: kalvinter 1.1 (tsfile)\r\n";

struct Exchange {
  std::string answer;
  int status;
};

// Each request gets a fresh program, as a super-server starts one per connection; the whole answer
// is read first (up to 30 s), and only then is the exit status collected.
Exchange ask(const TempRoot& root, const std::string& request) {
  Started started = startProgram(root, {"-tsfile"});
  sendAll(started.client, request);
  Exchange exchange{receiveAll(started.client, 30), 0};
  close(started.client);
  exchange.status = waitExit(started.pid, 30);
  return exchange;
}

TEST(Range, EachRangeGetsExactlyItsBytes) {
  // 1,500,000 bytes of random content, so a misplaced byte or an off-by-one range changes the
  // comparison.
  constexpr std::size_t kSize = 1500000;  // beyond the ring, so ranges span laps
  TempRoot root;
  root.writeConfig();
  const std::string file = randomBytes(kSize, 7);
  root.writeFile("/rec.ts", file);
  const std::string size = std::to_string(kSize);
  // Builds the exact 206 answer for the inclusive range first..last: bytes 0-0 give Content-Length
  // 1, and 700000-900123 give 200124.
  auto partial = [&](std::size_t first, std::size_t last) {
    return "HTTP/1.1 206 Partial Content\r\n" + std::string(kServer) + "Content-Type: video/mp2t\r\nContent-Range: bytes " +
           std::to_string(first) + "-" + std::to_string(last) + "/" + size + "\r\nContent-Length: " +
           std::to_string(last - first + 1) + "\r\n\r\n" + file.substr(first, last - first + 1);
  };
  // For ranges the program does not take (several ranges, garbage), the whole file comes back as a
  // plain 200, with neither Content-Type nor Content-Length.
  const std::string whole = "HTTP/1.1 200 OK\r\n" + std::string(kServer) + "\r\n" + file;
  struct Case {
    const char* name;
    std::string range;
    std::string answer;
    int status;
  };
  const Case cases[] = {
      {"first byte", "bytes=0-0", partial(0, 0), 0},
      {"from the start", "bytes=0-", partial(0, kSize - 1), 0},
      {"middle", "bytes=700000-900123", partial(700000, 900123), 0},
      {"last byte", "bytes=" + std::to_string(kSize - 1) + "-", partial(kSize - 1, kSize - 1), 0},
      {"open-ended", "bytes=1000001-", partial(1000001, kSize - 1), 0},
      {"last bytes", "bytes=-188", partial(kSize - 188, kSize - 1), 0},
      {"past the end", "bytes=" + size + "-",
       "HTTP/1.1 416 Range Not Satisfiable\r\n" + std::string(kServer) + "Content-Range: bytes */" + size + "\r\n\r\n", 1},
      {"several ranges", "bytes=0-10,20-30", whole, 0},
      {"garbage", "bytes=ten-", whole, 0},
  };
  for (const Case& c : cases) {
    const Exchange exchange = ask(root, "GET /rec.ts HTTP/1.1\r\nHost: box\r\nRange: " + c.range + "\r\n\r\n");
    EXPECT_EQ(exchange.status, c.status) << c.name;
    // Sizes are compared first, so a mismatch is reported as two lengths; the full comparison
    // prints only the first 200 bytes of a 1.5 MB answer.
    EXPECT_EQ(exchange.answer.size(), c.answer.size()) << c.name;
    EXPECT_TRUE(exchange.answer == c.answer) << c.name << ": " << exchange.answer.substr(0, 200);
  }
}

TEST(Range, HeadGivesTheLengthAndNoBody) {
  TempRoot root;
  root.writeConfig();
  root.writeFile("/rec.ts", randomBytes(12345, 7));
  // HEAD gets the headers of a whole-file answer, with the file's length, and no body.
  const Exchange exchange = ask(root, "HEAD /rec.ts HTTP/1.1\r\nHost: box\r\n\r\n");
  EXPECT_EQ(exchange.answer, "HTTP/1.1 200 OK\r\n" + std::string(kServer) +
                                 "Content-Type: video/mp2t\r\nContent-Length: 12345\r\n\r\n");
  EXPECT_EQ(exchange.status, 0);
}

TEST(Range, FfmpegSeeksIntoTheMiddleOfARecording) {
  TempRoot root;
  root.writeConfig();
  const std::string recording = root.path + "/minute.ts";
  // A 60-second MPEG-2 test recording at 25 fps with -g 25, so there is a keyframe every second
  // and a seek to 30 s has a picture to land on.
  ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=160x120:rate=25 -t 60 "
                         "-c:v mpeg2video -b:v 300k -g 25 -f mpegts " + recording).c_str()),
            0);
  const int port = freePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  // With --inetd and -a, each accepted connection starts one program whose standard input and
  // output are the socket; -E passes KALVINTER_ROOT through.
  pid_t server = spawn("/usr/bin/systemd-socket-activate", "systemd-socket-activate",
                       {"-E", "KALVINTER_ROOT", "--inetd", "-a", "-l", listen, programPath(), "-tsfile"},
                       {"KALVINTER_ROOT=" + root.path});
  ASSERT_TRUE(waitListening(port));
  // commandOutput returns only text, so ffmpeg's exit status is echoed after its errors as
  // status=N.
  const std::string report = commandOutput("ffmpeg -hide_banner -nostdin -v error -ss 30 -i http://" + listen + "/" +
                                           recording + " -t 1 -f null - 2>&1; echo status=$?");
  kill(server, SIGTERM);
  waitExit(server, 10);
  EXPECT_NE(report.find("status=0"), std::string::npos) << report;

  // Among the player's requests (it also looks at the end for the duration) is one for the
  // bytes from the middle on.
  const std::string log = root.log();
  const auto fileSize = static_cast<double>(root.readFile("/minute.ts").size());
  bool fromTheMiddle = false;
  // Each logged "\trange " is followed by the range's first byte. stod reads it, and dividing by
  // the file size gives a fraction; a start near 0.5, as a seek to 30 s of 60 gives, falls in
  // 0.3..0.7.
  for (std::size_t at = log.find("\trange "); at != std::string::npos; at = log.find("\trange ", at + 1)) {
    const double start = std::stod(log.substr(at + 7)) / fileSize;
    fromTheMiddle = fromTheMiddle || (start > 0.3 && start < 0.7);
  }
  EXPECT_TRUE(fromTheMiddle) << log;
}

}  // namespace
}  // namespace kvtest
