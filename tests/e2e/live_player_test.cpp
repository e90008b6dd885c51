// Real players on the live stream: ffprobe through a real super-server, ffmpeg decoding half a
// minute of a stream that follows a zap every five seconds, and ffmpeg, mpv and VLC watching a
// minute of it live, each checked to follow every zap.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>

#include "e2e/harness.h"
#include "e2e/live_box.h"
#include "e2e/ts_view.h"
#include "e2e/zap_tap.h"

namespace kvtest {
namespace {

using namespace std::string_literals;

TEST(LivePlayer, FfprobeReportsTheTunedServiceThroughTheSuperServer) {
  TempRoot root;
  root.writeConfig();
  LiveBox box(root, {"--service", "Bravo"});
  ASSERT_TRUE(box.ready());
  const int port = freePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  // The preload is for the program only: given to the super-server itself, a sanitized
  // stand-in library would crash it before it listens.
  std::vector<std::string> arguments{"-E", "KALVINTER_ROOT=" + root.path};
  for (const std::string& entry : box.programEnvironment()) {
    arguments.push_back("-E");
    arguments.push_back(entry);
  }
  for (const std::string& word : {"--inetd"s, "-a"s, "-l"s, listen, programPath(), "-ts"s}) arguments.push_back(word);
  pid_t server = spawn("/usr/bin/systemd-socket-activate", "systemd-socket-activate", arguments);
  ASSERT_TRUE(waitListening(port));
  const std::string report = commandOutput("ffprobe -v error -show_entries stream=codec_name,id:stream_tags=language "
                                           "-of compact http://" + listen + "/ 2>&1");
  kill(server, SIGTERM);
  waitExit(server, 10);
  EXPECT_NE(report.find("codec_name=mpeg2video|id=0x201"), std::string::npos) << report;
  EXPECT_NE(report.find("codec_name=mp2|id=0x202|tag:language=eng"), std::string::npos) << report;
  EXPECT_NE(report.find("codec_name=mp2|id=0x203|tag:language=deu"), std::string::npos) << report;
}

TEST(LivePlayer, FfmpegDecodesEveryServiceOfHalfAMinuteWithAZapEveryFiveSeconds) {
  TempRoot root;
  root.writeConfig();
  LiveBox box(root, {"--autozap", "5"});
  ASSERT_TRUE(box.ready());
  Started program = startProgram(root, {"-ts"}, static_cast<uid_t>(-1), box.programEnvironment());
  sendAll(program.client, "GET / HTTP/1.1\r\n\r\n");
  const std::string body = streamBody(receiveAll(program.client, 30));
  close(program.client);
  EXPECT_EQ(waitExit(program.pid, 10), 0);

  bool aligned = false;
  const std::vector<TsView> packets = packetsOf(body, &aligned);
  ASSERT_TRUE(aligned);
  std::set<int> programs;
  for (const TsView& p : packets) {
    if (p.pid == 0) programs.insert(patOf(p).programNumber);
  }
  EXPECT_GE(programs.size(), 4u) << "every service of the sample came through";

  const std::string file = root.path + "/live.ts";
  std::ofstream(file, std::ios::binary) << body;
  // The whole capture is probed, so that the services met later are decoded too.
  const std::string report = commandOutput("ffmpeg -hide_banner -nostdin -v verbose -nostats -analyzeduration 60M "
                                           "-probesize 100M -i " + file + " -map 0:v -f null - 2>&1");
  const std::regex decoded(R"(Input stream #0:\d+ \(video\): \d+ packets read \(\d+ bytes\); (\d+) frames decoded)");
  int servicesDecoded = 0;
  for (auto it = std::sregex_iterator(report.begin(), report.end(), decoded); it != std::sregex_iterator(); ++it) {
    if (std::stoi((*it)[1]) > 25) ++servicesDecoded;
  }
  EXPECT_GE(servicesDecoded, 4) << report;
}

// A minute of the stand-in box zapping every five seconds through all five services (Echo with
// H.264 video, AAC and AC-3 sound), watched live by a player through the tap.
constexpr double kWatchSeconds = 62;
constexpr int kMpeg2Video = 0x02;

struct Watch {
  TempRoot root;
  std::unique_ptr<LiveBox> box;
  std::unique_ptr<ZapTap> tap;
  std::mutex mutex;
  std::vector<Progress> samples;

  Watch() {
    root.writeConfig("modernstreams = 1\n");
    chmod(root.path.c_str(), 0755);
    box = std::make_unique<LiveBox>(root, std::vector<std::string>{"--autozap", "5"});
    tap = std::make_unique<ZapTap>(root, *box);
  }
  std::string url(const std::string& keys) const { return "http://127.0.0.1:" + std::to_string(tap->port()) + "/" + keys; }
  void note(long pictures, long sound) {
    std::lock_guard<std::mutex> lock(mutex);
    samples.push_back({secondsNow(), pictures, sound});
  }
};

// Zaps between the MPEG-2 services: the codecs the player opened at the start.
bool sameCodecs(int before, int after) { return before == kMpeg2Video && after == kMpeg2Video; }

// When the player first decoded more pictures than at `from` (-1 when it did not before `until`).
double firstPictureAfter(const std::vector<Progress>& samples, double from, double until) {
  const long before = progressAt(samples, from).pictures;
  for (const Progress& sample : samples) {
    if (sample.time > from && sample.time <= until && sample.pictures > before) return sample.time;
  }
  return -1;
}

// For every zap that the player is to follow: new pictures (and sound) after the new PMT reached
// it, in the first half of the service's time, and more of them in the second half, up to the
// next zap: a player that stalled at the zap would show no more than what it held of the old
// service. Order and content, not how soon: a loaded machine delays a player's first picture
// (bench/live/zap.sh measures that), and the time it took is printed for the record. `follows`
// picks the zaps by the first stream types of the service before and after.
void expectEveryZapFollowed(const Watch& watch, const std::function<bool(int, int)>& follows, bool sound,
                            const std::string& output) {
  const std::vector<PmtArrival> arrivals = watch.tap->arrivals();
  ASSERT_GE(arrivals.size(), 12u) << "a zap every five seconds for a minute\n" << output;
  EXPECT_EQ(watch.tap->connections(), 1) << output;
  std::set<int> types;
  int checked = 0;
  for (std::size_t k = 1; k + 1 < arrivals.size(); ++k) {
    types.insert(arrivals[k].videoStreamType);
    const double zap = arrivals[k].time;
    const double next = arrivals[k + 1].time;
    const Progress before = progressAt(watch.samples, zap);
    const Progress halfway = progressAt(watch.samples, (zap + next) / 2);
    const Progress later = progressAt(watch.samples, next);
    const double firstPicture = firstPictureAfter(watch.samples, zap, next);
    // What the player did at every zap, codec changes included, for the record.
    std::printf("zap %zu, video type %#x to %#x: first new picture after %.2f s; pictures +%ld in the first half, "
                "+%ld in the second; sound +%ld, +%ld\n",
                k, arrivals[k - 1].videoStreamType, arrivals[k].videoStreamType,
                firstPicture < 0 ? -1.0 : firstPicture - zap, halfway.pictures - before.pictures,
                later.pictures - halfway.pictures, halfway.sound - before.sound, later.sound - halfway.sound);
    // The player's start (ffmpeg probes the first five seconds before it decodes) is no zap.
    if (k == 1 || !follows(arrivals[k - 1].videoStreamType, arrivals[k].videoStreamType)) continue;
    ++checked;
    SCOPED_TRACE(testing::Message() << "zap " << k << " at " << zap - arrivals[0].time << " s to stream type "
                                    << arrivals[k].videoStreamType);
    EXPECT_GT(halfway.pictures, before.pictures) << "new pictures after the new PMT";
    EXPECT_GT(later.pictures, halfway.pictures) << "and more of them up to the next zap";
    if (sound && sameCodecs(arrivals[k - 1].videoStreamType, arrivals[k].videoStreamType)) {
      EXPECT_GT(halfway.sound, before.sound) << "sound after the new PMT";
      EXPECT_GT(later.sound, halfway.sound) << "and more of it up to the next zap";
    } else if (sound) {
      // At a change of codec VLC with stable PIDs has once taken more than a second for the sound.
      EXPECT_GT(later.sound, halfway.sound) << "sound in the service's time, up to the next zap";
    }
  }
  EXPECT_EQ(types.size(), 2u) << "MPEG-2 and H.264 services";
  EXPECT_GE(checked, 5) << output;
}

bool everyZap(int, int) { return true; }

TEST(LivePlayer, FfmpegFollowsEveryZapBetweenServicesOfTheSameCodecsWithStablePids) {
  Watch watch;
  ASSERT_TRUE(watch.box->ready());
  long pictures = 0;
  long sound = 0;
  PlayerRun ffmpeg({"ffmpeg", "-hide_banner", "-nostdin", "-progress", "pipe:1", "-stats_period", "0.1", "-i",
                    watch.url("stablepids=1"), "-af", "ashowinfo", "-f", "null", "-"});
  ffmpeg.watch(kWatchSeconds, [&](const std::string& line) {
    if (line.rfind("frame=", 0) == 0) pictures = numberAfter(line, "frame=");
    if (line.find("ashowinfo") != std::string::npos && line.find(" n:") != std::string::npos) ++sound;
    watch.note(pictures, sound);
  });
  ffmpeg.stop();
  expectEveryZapFollowed(watch, sameCodecs, true, ffmpeg.output().substr(0, 20000));
}

TEST(LivePlayer, MpvFollowsEveryZapBetweenServicesOfTheSameCodecsWithStablePids) {
  Watch watch;
  ASSERT_TRUE(watch.box->ready());
  const std::string socketPath = watch.root.path + "/mpv.socket";
  PlayerRun mpv({"mpv", "--no-config", "--vo=null", "--ao=null", "--input-ipc-server=" + socketPath,
                 watch.url("stablepids=1")});
  int ipc = -1;
  mpv.watch(kWatchSeconds, [](const std::string&) {}, [&] {
    if (ipc < 0) ipc = connectUnix(socketPath);
    if (ipc < 0) return;
    const double frame = mpvProperty(ipc, "estimated-frame-number");
    const double audioPts = mpvProperty(ipc, "audio-pts");
    watch.note(static_cast<long>(frame), static_cast<long>(audioPts * 1000));
  });
  if (ipc >= 0) close(ipc);
  mpv.stop();
  expectEveryZapFollowed(watch, sameCodecs, true, mpv.output().substr(0, 20000));
}

// VLC refuses to run as root: it runs as nobody, with its remote control on a Unix socket.
void watchWithVlc(const std::string& keys) {
  Watch watch;
  ASSERT_TRUE(watch.box->ready());
  const std::string home = watch.root.path + "/vlc";
  mkdir(home.c_str(), 0777);
  chmod(home.c_str(), 0777);
  const std::string socketPath = home + "/rc.socket";
  PlayerRun vlc({"cvlc", "--extraintf=oldrc", "--rc-unix=" + socketPath, "--rc-fake-tty", "--vout=dummy",
                 "--aout=dummy", watch.url(keys)},
                65534, {"HOME=" + home});
  VlcStats stats;
  vlc.watch(kWatchSeconds, [](const std::string&) {}, [&] {
    long pictures = 0;
    long sound = 0;
    if (stats.poll(socketPath, pictures, sound)) watch.note(pictures, sound);
  });
  vlc.stop();
  expectEveryZapFollowed(watch, everyZap, true, vlc.output().substr(0, 20000));
}

TEST(LivePlayer, VlcFollowsEveryZap) { watchWithVlc(""); }
TEST(LivePlayer, VlcFollowsEveryZapWithStablePids) { watchWithVlc("stablepids=1"); }

}  // namespace
}  // namespace kvtest
