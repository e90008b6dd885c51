// The box added by one playlist URL: VLC and mpv open /playlist.m3u on the file port (through a
// real super-server) and play every recording in it, and on the live port (through the tap)
// play the live entry across zaps; the durations it gives match ffprobe's; the Host decides the
// URLs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>

#include "e2e/harness.h"
#include "e2e/live_box.h"
#include "e2e/zap_tap.h"

namespace kvtest {
namespace {

using namespace std::string_literals;

constexpr uid_t kNobody = 65534;

struct Recording {
  const char* path;  // under the media folder
  const char* title;
  const char* url;   // as the playlist gives it, after the host
};
constexpr Recording kRecordings[] = {
    {"films/Big Film.ts", "Big Film", "films/Big%20Film.ts"},
    {"Evening News.ts", "Evening News", "Evening%20News.ts"},
};

// A root with two recordings under <root>/media (the film the newer) and fileroot set to it;
// the file port served by systemd-socket-activate.
struct FilePort {
  TempRoot root;
  int port = freePort();
  pid_t server = -1;

  FilePort() {
    chmod(root.path.c_str(), 0755);
    root.writeConfig("fileroot = " + root.path + "/media\n");
    root.writeFile("/log", "");
    chmod((root.path + "/log").c_str(), 0666);
    const std::string sample = sourceDir() + "/samples/recording/sample.ts";
    const std::string media = root.path + "/media";
    commandOutput("mkdir -p '" + media + "/films' && cp '" + sample + "' '" + media + "/Evening News.ts' && touch -d '-1 hour' '" +
                  media + "/Evening News.ts' && ffmpeg -v error -nostdin -i '" + sample + "' -t 3 -c copy -f mpegts '" +
                  media + "/films/Big Film.ts' 2>&1");
    commandOutput("chmod -R a+rX '" + media + "'");
    server = spawn("/usr/bin/systemd-socket-activate", "systemd-socket-activate",
                   {"-E", "KALVINTER_ROOT", "--inetd", "-a", "-l", "127.0.0.1:" + std::to_string(port), programPath(), "-tsfile"},
                   {"KALVINTER_ROOT=" + root.path});
  }
  ~FilePort() {
    kill(server, SIGTERM);
    waitExit(server, 10);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + "/" + path; }
};

std::string playlistBody(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// The recordings' entries in `body`, newest first, marked as media for Kodi (size and folder),
// with ffprobe's durations and their URLs on `host`.
void expectRecordingEntries(const FilePort& files, const std::string& body, const std::string& host) {
  const std::regex entry(R"re(#EXTINF:(-?\d+) media="true" media-size="(\d+)"(?: media-dir="([^"]*)")?,([^\n]*)\n)re"
                         R"(#KODIPROP:mimetype=video/mp2t\n#KODIPROP:seekable=true\n([^\n]*)\n)");
  std::size_t index = 0;
  for (auto it = std::sregex_iterator(body.begin(), body.end(), entry); it != std::sregex_iterator(); ++it, ++index) {
    ASSERT_LT(index, std::size(kRecordings)) << body;
    const Recording& recording = kRecordings[index];
    const std::string path = files.root.path + "/media/" + recording.path;
    EXPECT_EQ((*it)[4], recording.title);
    EXPECT_EQ((*it)[5], "http://" + host + "/" + recording.url);
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ((*it)[2], std::to_string(status.st_size));
    const std::string folder = std::string(recording.path).find('/') == std::string::npos ? "" : "films";
    EXPECT_EQ((*it)[3], folder);
    const double probed = std::stod(commandOutput("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "'"));
    EXPECT_NEAR(std::stod((*it)[1]), probed, 1.0) << recording.path;
  }
  EXPECT_EQ(index, std::size(kRecordings)) << body;
}

TEST(Playlist, RecordingsNewestFirstWithFfprobesDurationsAndTheHostsAddress) {
  FilePort files;
  // A stream whose client reads nothing more: it must outlive the playlist's request. (Hidden
  // names are left out of the playlist, not refused.)
  files.root.writeFile("/media/.holder.ts", std::string(20000000, 'x'));
  Started holder = startProgram(files.root, {"-tsfile"});
  sendAll(holder.client, "GET /.holder.ts HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(receiveAtLeast(holder.client, 1, 10).empty());
  Started started = startProgram(files.root, {"-tsfile"});
  sendAll(started.client, "GET /playlist.m3u HTTP/1.1\r\nHost: [::1]:8002\r\n\r\n");
  const std::string answer = receiveAll(started.client, 20);
  close(started.client);
  EXPECT_EQ(waitExit(started.pid, 20), 0);
  const std::string body = playlistBody(answer);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\nServer: kalvinter 1.1 (tsfile)\r\nContent-Type: audio/x-mpegurl\r\n"
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n#EXTM3U\n"))
      << answer;

  expectRecordingEntries(files, body, "[::1]:8002");
  int status = 0;
  EXPECT_EQ(waitpid(holder.pid, &status, WNOHANG), 0) << "the playlist ended a stream";
  close(holder.client);
  waitExit(holder.pid, 20);

  // A playlist ends nobody's stream, and without fileroot there is none.
  files.root.writeConfig();
  started = startProgram(files.root, {"-tsfile"});
  sendAll(started.client, "GET /playlist.m3u HTTP/1.1\r\n\r\n");
  EXPECT_EQ(receiveAll(started.client, 20), "HTTP/1.1 404 Not Found\r\nServer: kalvinter 1.1 (tsfile)\r\n\r\n");
  close(started.client);
  EXPECT_EQ(waitExit(started.pid, 20), 1);
}

// With fileport the live port's playlist lists the live channel and the recordings, for Kodi 20
// (one playlist per profile); Kodi, told by its User-Agent, is given moving PIDs.
TEST(Playlist, WithTheFilePortTheLivePortsPlaylistListsTheRecordingsTooAndKodiGetsMovingPids) {
  FilePort files;
  files.root.writeConfig("fileroot = " + files.root.path + "/media\nfileport = " + std::to_string(files.port) + "\n");
  const std::pair<std::string, std::string> readers[] = {
      {"KodifromDebian/20.1 (X11; Linux x86_64) Kodi_Fork_Kodi from Debian/1.0", "stablepids=2"},
      {"VLC/3.0.18 LibVLC/3.0.18", "stablepids=1"},
  };
  for (const auto& [agent, keys] : readers) {
    SCOPED_TRACE(agent);
    Started started = startProgram(files.root, {"-ts"});
    sendAll(started.client, "GET /playlist.m3u HTTP/1.1\r\nHost: box:8001\r\nUser-Agent: " + agent + "\r\n\r\n");
    const std::string answer = receiveAll(started.client, 20);
    close(started.client);
    EXPECT_EQ(waitExit(started.pid, 20), 0);
    const std::string body = playlistBody(answer);
    const std::string live = "#EXTM3U\n#EXTINF:-1 tvg-name=\"Live\",Live\n#KODIPROP:mimetype=video/mp2t\n"
                             "#EXTVLCOPT:http-reconnect=true\nhttp://box:8001/" + keys + "\n";
    EXPECT_TRUE(body.starts_with(live)) << body;
    expectRecordingEntries(files, body.substr(std::min(live.size(), body.size())), "box:" + std::to_string(files.port));
  }
}

// Every recording of the playlist was asked for and served to its end by one of the processes.
void expectEveryRecordingServed(const FilePort& files, const std::string& output) {
  std::map<std::string, std::string> linesOf;
  std::istringstream log(files.root.log());
  for (std::string line; std::getline(log, line);) {
    const std::size_t tab = line.find('\t');
    const std::size_t space = line.rfind(' ', tab);
    if (tab != std::string::npos && space != std::string::npos) linesOf[line.substr(space + 1, tab - space - 1)] += line.substr(tab + 1) + "\n";
  }
  for (const Recording& recording : kRecordings) {
    const bool served = std::any_of(linesOf.begin(), linesOf.end(), [&](const auto& process) {
      const std::string& lines = process.second;
      return lines.find("request GET /"s + recording.url + " HTTP/1.1") != std::string::npos &&
             (lines.find("\nend of range") != std::string::npos || lines.find("\nend of file") != std::string::npos) &&
             lines.ends_with("\nEXIT\n");
    });
    EXPECT_TRUE(served) << recording.url << "\n" << files.root.log() << output;
  }
}

TEST(Playlist, MpvPlaysEveryRecordingOfTheFilePortsPlaylist) {
  FilePort files;
  ASSERT_TRUE(waitListening(files.port));
  PlayerRun mpv({"mpv", "--no-config", "--vo=null", "--ao=null", "--untimed", files.url("playlist.m3u")});
  std::string playing;
  mpv.watch(60, [&](const std::string& line) {
    if (line.find("Playing: ") != std::string::npos) playing += line + "\n";
  });
  EXPECT_EQ(mpv.stop(), 0) << mpv.output();
  for (const Recording& recording : kRecordings) {
    EXPECT_NE(playing.find("Playing: " + files.url(recording.url)), std::string::npos) << mpv.output();
  }
  expectEveryRecordingServed(files, mpv.output());
}

// VLC refuses to run as root: it runs as nobody.
TEST(Playlist, VlcPlaysEveryRecordingOfTheFilePortsPlaylist) {
  FilePort files;
  ASSERT_TRUE(waitListening(files.port));
  const std::string home = files.root.path + "/vlc";
  mkdir(home.c_str(), 0777);
  chmod(home.c_str(), 0777);
  PlayerRun vlc({"cvlc", "--play-and-exit", "--vout=dummy", "--aout=dummy", files.url("playlist.m3u")}, kNobody,
                {"HOME=" + home});
  vlc.watch(60, [](const std::string&) {});
  EXPECT_EQ(vlc.stop(), 0) << vlc.output();
  EXPECT_EQ(vlc.output().find("can't be opened"), std::string::npos) << vlc.output();
  expectEveryRecordingServed(files, vlc.output());
}

// The live port's playlist through the tap, with the stand-in box zapping every 4 seconds: the
// player asks for the playlist, then for its one entry, and must show new pictures after a zap.
struct LivePort {
  TempRoot root;
  std::unique_ptr<LiveBox> box;
  std::unique_ptr<ZapTap> tap;
  std::mutex mutex;
  std::vector<Progress> samples;

  LivePort() {
    root.writeConfig();
    chmod(root.path.c_str(), 0755);
    box = std::make_unique<LiveBox>(root, std::vector<std::string>{"--autozap", "4"});
    tap = std::make_unique<ZapTap>(root, *box);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(tap->port()) + "/playlist.m3u"; }
  void note(long pictures, long sound) {
    std::lock_guard<std::mutex> lock(mutex);
    samples.push_back({secondsNow(), pictures, sound});
  }
  void expectZapsFollowed(const std::string& output) {
    const std::vector<PmtArrival> arrivals = tap->arrivals();
    EXPECT_EQ(tap->connections(), 2) << "the playlist, then its entry\n" << output;
    ASSERT_GE(arrivals.size(), 3u) << output;
    // Every zap after the player's start: pictures go on after it.
    for (std::size_t k = 1; k + 1 < arrivals.size(); ++k) {
      const Progress at = progressAt(samples, arrivals[k].time);
      const Progress later = progressAt(samples, arrivals[k + 1].time);
      EXPECT_GT(later.pictures, at.pictures) << "zap " << k << "\n" << output;
    }
  }
};

constexpr double kLiveSeconds = 15;

TEST(Playlist, MpvPlaysTheLiveEntryAcrossZaps) {
  LivePort live;
  ASSERT_TRUE(live.box->ready());
  const std::string socketPath = live.root.path + "/mpv.socket";
  PlayerRun mpv({"mpv", "--no-config", "--vo=null", "--ao=null", "--input-ipc-server=" + socketPath, live.url()});
  int ipc = -1;
  mpv.watch(kLiveSeconds, [](const std::string&) {}, [&] {
    if (ipc < 0) ipc = connectUnix(socketPath);
    if (ipc >= 0) live.note(static_cast<long>(mpvProperty(ipc, "estimated-frame-number")), 0);
  });
  if (ipc >= 0) close(ipc);
  mpv.stop();
  live.expectZapsFollowed(mpv.output());
}

TEST(Playlist, VlcPlaysTheLiveEntryAcrossZaps) {
  LivePort live;
  ASSERT_TRUE(live.box->ready());
  const std::string home = live.root.path + "/vlc";
  mkdir(home.c_str(), 0777);
  chmod(home.c_str(), 0777);
  const std::string socketPath = home + "/rc.socket";
  PlayerRun vlc({"cvlc", "--extraintf=oldrc", "--rc-unix=" + socketPath, "--rc-fake-tty", "--vout=dummy",
                 "--aout=dummy", live.url()},
                kNobody, {"HOME=" + home});
  VlcStats stats;
  vlc.watch(kLiveSeconds, [](const std::string&) {}, [&] {
    long pictures = 0;
    long sound = 0;
    if (stats.poll(socketPath, pictures, sound)) live.note(pictures, sound);
  });
  vlc.stop();
  live.expectZapsFollowed(vlc.output());
}

}  // namespace
}  // namespace kvtest
