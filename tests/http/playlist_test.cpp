// The playlists: which targets ask for one, which Host values make URLs, the encoding of paths,
// a recording's duration from its PCRs, and the two playlists' text.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "http/duration_cache.h"
#include "http/playlist.h"

namespace {

TEST(Playlist, AskedForByItsNameAlone) {
  const std::pair<std::string_view, bool> cases[] = {
      {"playlist.m3u HTTP/1.1\r\n", true}, {"playlist.m3u?token=x HTTP/1.1\r\n", true},
      {"playlist.m3u\r\n", true},          {"playlist.m3u", true},
      {"playlist.m3u8 HTTP/1.1\r\n", false}, {"playlist.m3u.ts HTTP/1.1\r\n", false},
      {"x/playlist.m3u HTTP/1.1\r\n", false}, {"Playlist.m3u HTTP/1.1\r\n", false},
  };
  for (const auto& [target, asks] : cases) EXPECT_EQ(kv::isPlaylistTarget(target), asks) << target;
}

TEST(Playlist, HostValuesThatGoIntoAUrlAsTheyStand) {
  const std::pair<std::string, bool> cases[] = {
      {"box", true},           {"box:8001", true},        {"192.168.1.10:8001", true},
      {"[::1]:8001", true},    {"[fe80::1]", true},       {"[::ffff:10.0.0.1]:80", true},
      {"", false},             {"a b", false},            {"box:80x", false},
      {"box:", false},         {"[::1", false},           {"[::1]x", false},
      {"[]", false},           {"box\"><x", false},       {"user@box", false},
      {std::string(256, 'a'), false},                     {"box:123456", false},
  };
  for (const auto& [host, usable] : cases) EXPECT_EQ(kv::isUsableHost(host), usable) << host;
}

TEST(Playlist, PathsArePercentEncodedAndTheEncodingMustFit) {
  std::array<char, 64> out{};
  auto encoded = [&](std::string_view text, bool keepSlash) {
    const std::optional<std::size_t> length = kv::percentEncode(text, keepSlash, out);
    return length ? std::string(out.data(), *length) : std::string("(does not fit)");
  };
  EXPECT_EQ(encoded("news/2024 Tagesschau \xc3\xbc&?#%.ts", true), "news/2024%20Tagesschau%20%C3%BC%26%3F%23%25.ts");
  EXPECT_EQ(encoded("a/b:c@d", false), "a%2Fb%3Ac%40d");
  EXPECT_EQ(encoded(std::string(22, ' '), true), "(does not fit)");
  EXPECT_EQ(encoded(std::string(64, 'a'), true), std::string(64, 'a'));
}

// A packet on `pid`, with a PCR of `pcr` (27 MHz) in its adaptation field when given.
std::string packet(int pid, std::optional<std::uint64_t> pcr) {
  std::string p(188, '\xff');
  p[0] = 0x47;
  p[1] = static_cast<char>((pid >> 8) & 0x1F);
  p[2] = static_cast<char>(pid & 0xFF);
  p[3] = 0x10;
  if (pcr) {
    const std::uint64_t base = *pcr / 300;
    const std::uint64_t extension = *pcr % 300;
    p[3] = 0x30;
    p[4] = 7;
    p[5] = 0x10;
    p[6] = static_cast<char>(base >> 25);
    p[7] = static_cast<char>(base >> 17);
    p[8] = static_cast<char>(base >> 9);
    p[9] = static_cast<char>(base >> 1);
    p[10] = static_cast<char>(((base & 1) << 7) | 0x7E | (extension >> 8));
    p[11] = static_cast<char>(extension & 0xFF);
  }
  return p;
}

std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

constexpr std::uint64_t kSecond = 27000000;

TEST(Playlist, DurationFromTheFirstAndLastPcrOfOnePid) {
  // Cut into at the start: the packets are found by their sync bytes.
  const std::string stream = std::string(77, '\x47') + packet(0x100, std::nullopt) + packet(0x101, 5 * kSecond) +
                             packet(0x102, 1 * kSecond) + packet(0x101, 6 * kSecond) + packet(0x102, 90 * kSecond) +
                             packet(0x101, 65 * kSecond + kSecond / 2) + packet(0x100, std::nullopt);
  const std::optional<kv::Pcr> first = kv::firstPcr(bytesOf(stream));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->pid, 0x101);
  EXPECT_EQ(first->value, 5 * kSecond);
  EXPECT_EQ(kv::lastPcr(bytesOf(stream), 0x101), 65 * kSecond + kSecond / 2);
  EXPECT_FALSE(kv::lastPcr(bytesOf(stream), 0x200).has_value());
  EXPECT_FALSE(kv::firstPcr(bytesOf(std::string(5000, 'x'))).has_value());
  EXPECT_FALSE(kv::firstPcr(bytesOf(packet(0x100, std::nullopt))).has_value());

  EXPECT_EQ(kv::pcrSpanSeconds(5 * kSecond, 65 * kSecond + kSecond / 2), 61);
  // The 33-bit base wraps after about 26.5 hours.
  const std::uint64_t wrap = (std::uint64_t{1} << 33) * 300;
  EXPECT_EQ(kv::pcrSpanSeconds(wrap - 10 * kSecond, 20 * kSecond), 30);
  // A clock that went back is no wrap: no duration rather than one of 26 hours.
  EXPECT_EQ(kv::pcrSpanSeconds(wrap / 8, 20 * kSecond), -1);
  EXPECT_EQ(kv::pcrSpanSeconds(65 * kSecond, 5 * kSecond), -1);
}

// Recordings under `path`; the program's own files (the durations kept) under `runtime`.
struct Folder {
  std::string path;
  std::string runtime;
  Folder() {
    char pattern[] = "/tmp/kvlist-XXXXXX";
    path = mkdtemp(pattern);
    char runtimePattern[] = "/tmp/kvlist-root-XXXXXX";
    runtime = mkdtemp(runtimePattern);
    mkdir((runtime + "/run").c_str(), 0755);
    setenv("KALVINTER_ROOT", runtime.c_str(), 1);
  }
  ~Folder() {
    unsetenv("KALVINTER_ROOT");
    std::system(("rm -rf '" + path + "' '" + runtime + "'").c_str());
  }
  // A recording of `seconds` (a PCR every 40 ms on PID 0x100) written `age` seconds ago.
  void recording(const std::string& name, int seconds, int age) const {
    const std::string full = path + "/" + name;
    std::system(("mkdir -p \"$(dirname '" + full + "')\"").c_str());
    std::ofstream file(full, std::ios::binary);
    for (std::uint64_t t = 0; t <= static_cast<std::uint64_t>(seconds) * 25; ++t) {
      file << packet(0x100, 1000 * kSecond + t * kSecond / 25) << packet(0x200, std::nullopt);
    }
    file.close();
    const timespec times[2] = {{time(nullptr) - age, 0}, {time(nullptr) - age, 0}};
    utimensat(AT_FDCWD, full.c_str(), times, 0);
  }
};

TEST(Playlist, RecordingsNewestFirstWithTheirDurationsAndEncodedUrls) {
  Folder folder;
  folder.recording("old news.ts", 3, 3000);
  folder.recording("sub/Film & more.ts", 2, 100);
  folder.recording("newest.ts", 1, 10);
  folder.recording("backup.ts.bak", 1, 5);      // its first .ts is not its end
  folder.recording("old.ts/inside.ts", 1, 5);   // nor here
  folder.recording(".hidden/secret.ts", 1, 5);
  folder.recording("notes.txt", 1, 5);
  symlink("/etc", (folder.path + "/etc-link.ts").c_str());
  const std::span<const char> playlist = kv::recordingsPlaylist(folder.path.c_str(), "box:8002", nullptr);
  const std::string text(playlist.data(), playlist.size());
  EXPECT_EQ(text,
            "#EXTM3U\n"
            "#EXTINF:1 media=\"true\" media-size=\"9776\",newest\n#KODIPROP:mimetype=video/mp2t\n#KODIPROP:seekable=true\n"
            "http://box:8002/newest.ts\n"
            "#EXTINF:2 media=\"true\" media-size=\"19176\" media-dir=\"sub\",Film & more\n"
            "#KODIPROP:mimetype=video/mp2t\n#KODIPROP:seekable=true\nhttp://box:8002/sub/Film%20%26%20more.ts\n"
            "#EXTINF:3 media=\"true\" media-size=\"28576\",old news\n#KODIPROP:mimetype=video/mp2t\n#KODIPROP:seekable=true\n"
            "http://box:8002/old%20news.ts\n");

  // The credentials the playlist was asked with go into every URL.
  const std::string password("p@ss word\0", 10);
  const kv::Credentials basic{"alice", {password.data(), 9}, {}, true, false};
  const kv::Credentials token{{}, {}, "t0k", false, false};
  const std::span<const char> withBasic = kv::recordingsPlaylist(folder.path.c_str(), "[::1]:8002", &basic);
  EXPECT_NE(std::string(withBasic.data(), withBasic.size()).find("\nhttp://alice:p%40ss%20word@[::1]:8002/newest.ts\n"),
            std::string::npos);
  const std::span<const char> withToken = kv::recordingsPlaylist(folder.path.c_str(), "[::1]:8002", &token);
  EXPECT_NE(std::string(withToken.data(), withToken.size()).find("\nhttp://[::1]:8002/old%20news.ts?token=t0k\n"),
            std::string::npos);
}

// The titles listed, in order.
std::vector<std::string> titlesOf(std::span<const char> playlist) {
  std::vector<std::string> titles;
  const std::string text(playlist.data(), playlist.size());
  for (std::size_t at = text.find("#EXTINF:"); at != std::string::npos; at = text.find("#EXTINF:", at + 1)) {
    const std::size_t comma = text.find(',', at);
    titles.push_back(text.substr(comma + 1, text.find('\n', comma) - comma - 1));
  }
  return titles;
}

// More recordings than the playlist holds, in no order of age on the disk, with names long
// enough that the newer ones replacing older ones fill the names' store: the newest are
// listed, newest first.
TEST(Playlist, BeyondItsSizeTheNewestRecordingsAreListed) {
  Folder folder;
  const std::string subfolder = std::string(200, 'f');
  ASSERT_EQ(mkdir((folder.path + "/" + subfolder).c_str(), 0755), 0);
  constexpr int kCount = 1400;
  std::vector<int> ages(kCount);
  for (int i = 0; i < kCount; ++i) ages[i] = (i * 7919) % kCount + 1;  // each age once, shuffled
  // One "now" for all: on a slow machine (qemu) the loop spans seconds.
  const time_t now = time(nullptr);
  for (int i = 0; i < kCount; ++i) {
    const std::string full = folder.path + "/" + subfolder + "/" + std::string(195, 'n') + std::to_string(10000 + ages[i]) + ".ts";
    std::ofstream(full) << "";
    const timespec times[2] = {{0, UTIME_OMIT}, {now - ages[i], 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, full.c_str(), times, 0), 0);
  }
  const std::vector<std::string> titles = titlesOf(kv::recordingsPlaylist(folder.path.c_str(), "box", nullptr));
  ASSERT_EQ(titles.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(titles[i], std::string(195, 'n') + std::to_string(10001 + i)) << "place " << i;
}

// A name whose URL or whose path below the root would be refused when asked for is not listed.
TEST(Playlist, ARecordingThatCouldNotBeAskedForIsLeftOut) {
  Folder folder;
  std::string umlauts;
  for (int i = 0; i < 100; ++i) umlauts += "\xc3\xbc";  // 200 bytes, 600 when encoded
  folder.recording("short.ts", 1, 10);
  folder.recording(umlauts + "/" + umlauts + ".ts", 1, 10);  // a URL path of 1203 bytes
  std::string deep;  // 1020 bytes in all: it fits alone, not below the root's path
  for (int i = 0; i < 4; ++i) deep += std::string(250, 'd') + "/";
  folder.recording(deep + "x.ts", 1, 10);
  EXPECT_EQ(titlesOf(kv::recordingsPlaylist(folder.path.c_str(), "box", nullptr)), std::vector<std::string>{"short"});
}

// Bytes this process has read so far (any read call).
long long bytesRead() {
  std::ifstream io("/proc/self/io");
  std::string name;
  long long value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return -1;
}

// The duration each title is listed with.
std::map<std::string, long> durationsOf(const std::string& playlist) {
  std::map<std::string, long> durations;
  std::istringstream lines(playlist);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("#EXTINF:")) durations[line.substr(line.rfind(',') + 1)] = std::stol(line.substr(8));
  }
  return durations;
}

// A recording's duration is looked for in a bounded part of it: a folder of recordings without
// a PCR costs a few reads each, not a megabyte. The durations found (and their lack) are kept
// for the next request, which reads no recording again but one that has changed.
TEST(Playlist, DurationsAreLookedForInABoundedPartAndKeptForTheNextRequest) {
  Folder folder;
  folder.recording("with pcr.ts", 2, 100);
  std::string noPcr;
  for (int i = 0; i < 20000; ++i) noPcr += packet(0x100, std::nullopt);  // 3.76 MB
  for (int i = 0; i < 5; ++i) std::ofstream(folder.path + "/no pcr " + std::to_string(i) + ".ts", std::ios::binary) << noPcr;
  constexpr long long kChunk = 188 * 512;
  auto playlist = [&] {
    const std::span<const char> text = kv::recordingsPlaylist(folder.path.c_str(), "box", nullptr);
    return std::string(text.data(), text.size());
  };
  long long before = bytesRead();
  const std::string first = playlist();
  const long long firstReads = bytesRead() - before;
  EXPECT_EQ(durationsOf(first)["with pcr"], 2) << first;
  EXPECT_EQ(durationsOf(first)["no pcr 3"], -1) << first;
  EXPECT_LE(firstReads, 5 * 3 * kChunk + 2 * 20000);

  before = bytesRead();
  EXPECT_EQ(playlist(), first);
  EXPECT_LT(bytesRead() - before, 8192) << "the durations kept are taken";

  folder.recording("with pcr.ts", 4, 50);
  before = bytesRead();
  const std::string changed = playlist();
  EXPECT_EQ(durationsOf(changed)["with pcr"], 4) << changed;
  EXPECT_LT(bytesRead() - before, 2 * kChunk + 8192) << "only the changed recording is read";

  struct stat status{};
  ASSERT_EQ(stat(kv::durationCachePath(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((folder.runtime + "/run/kalvinter").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
}

// The file as it is read: only the lines of this root, whole and well formed, found by path,
// size and modification time.
TEST(Playlist, TheDurationsKeptAreTakenOnlyWhereTheyFitTheRecording) {
  std::array<char, 256> line{};
  const kv::CachedDuration film{{"films/a b.ts", 1000, 1700000000, 5}, 42};
  std::string text(line.data(), kv::formatDurationCacheHeader("/media/hdd", line));
  text += std::string(line.data(), kv::formatCachedDuration(film, line));
  EXPECT_EQ(text, "durations under /media/hdd\n1000 1700000000 5 42 films/a b.ts\n");
  text += "7 1 2 -1 no duration.ts\n"
          "x 1 2 3 malformed.ts\n"
          "1 2 3 4\n"
          "1 2 3 -7 negative.ts\n"
          "5 6 7 8 cut off.ts";
  std::array<kv::CachedDuration, 8> entries{};
  const std::size_t count = kv::parseDurationCache(text, "/media/hdd", entries);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(entries[0].key.path, "films/a b.ts");
  EXPECT_EQ(entries[0].seconds, 42);
  EXPECT_EQ(entries[0].key.modifiedNanoseconds, 5);
  EXPECT_EQ(entries[1].key.path, "no duration.ts");
  EXPECT_EQ(entries[1].seconds, -1);
  EXPECT_EQ(kv::parseDurationCache(text, "/media/other", entries), 0u) << "another root's";
  EXPECT_EQ(kv::parseDurationCache(text, "/media", entries), 0u);
}

// A walk waits while another runs (it holds the durations' lock), then answers.
TEST(Playlist, OneWalkRunsAtATime) {
  Folder folder;
  folder.recording("news.ts", 1, 10);
  kv::recordingsPlaylist(folder.path.c_str(), "box", nullptr);
  const int held = open(kv::durationCachePath(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  const pid_t walker = fork();
  if (walker == 0) {
    const std::span<const char> text = kv::recordingsPlaylist(folder.path.c_str(), "box", nullptr);
    const char found = durationsOf(std::string(text.data(), text.size()))["news"] == 1 ? 'y' : 'n';
    _exit(write(done[1], &found, 1) == 1 ? 0 : 1);
  }
  close(done[1]);
  pollfd wait{done[0], POLLIN, 0};
  EXPECT_EQ(poll(&wait, 1, 300), 0) << "a walk ran beside another";
  flock(held, LOCK_UN);
  close(held);
  char found = 0;
  EXPECT_EQ(read(done[0], &found, 1), 1);
  EXPECT_EQ(found, 'y');
  close(done[0]);
  int status = 0;
  waitpid(walker, &status, 0);
}

// Kodi is told by its User-Agent and gets moving PIDs; every other player stable ones.
TEST(Playlist, TheLiveEntryAsksForStablePidsAndKodisForMovingOnes) {
  using enum kv::PlaylistReader;
  const std::pair<std::string_view, kv::PlaylistReader> agents[] = {
      {"Kodi/20.1 (X11; Linux x86_64) Debian/12 X11 App_Bitness/64 Version/20.1-(20.1.0)-Git:20230311-dfsg", kodi},
      {"KodifromDebian/20.1 (X11; Linux x86_64) Kodi_Fork_Kodi from Debian/1.0 Debian GNU/Linux/12 App_Bitness/64", kodi},
      {"VLC/3.0.18 LibVLC/3.0.18", anyPlayer}, {"libmpv", anyPlayer}, {"Lavf/59.27.100", anyPlayer},
      {"", anyPlayer}, {"kodi/20.1", anyPlayer}, {"Mozilla/5.0 Kodi/20.1", anyPlayer},
  };
  for (const auto& [agent, reader] : agents) EXPECT_EQ(kv::playlistReaderOf(agent), reader) << agent;

  const kv::Credentials token{{}, {}, "t0k", false, false};
  const std::span<const char> plain = kv::livePlaylist("[::1]:8001", nullptr, anyPlayer, "", 0);
  EXPECT_EQ(std::string(plain.data(), plain.size()),
            "#EXTM3U\n#EXTINF:-1 tvg-name=\"Live\",Live\n#KODIPROP:mimetype=video/mp2t\n"
            "#EXTVLCOPT:http-reconnect=true\nhttp://[::1]:8001/stablepids=1\n");
  const std::span<const char> withToken = kv::livePlaylist("box", &token, anyPlayer, "", 0);
  EXPECT_TRUE(std::string(withToken.data(), withToken.size()).ends_with("\nhttp://box/token=t0k&stablepids=1\n"));
  const std::span<const char> forKodi = kv::livePlaylist("box", &token, kodi, "", 0);
  EXPECT_TRUE(std::string(forKodi.data(), forKodi.size()).ends_with("\nhttp://box/token=t0k&stablepids=2\n"));
}

TEST(Playlist, TheFilePortTakesThePlaceOfTheHostsPort) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"box:8001", "box:8002"},       {"box", "box:8002"},
      {"10.0.0.1:80", "10.0.0.1:8002"}, {"[::1]:8001", "[::1]:8002"},
      {"[fe80::1]", "[fe80::1]:8002"},
  };
  std::array<char, 32> out{};
  for (const auto& [host, expected] : cases) EXPECT_EQ(kv::hostWithPort(host, 8002, out), expected) << host;
  EXPECT_FALSE(kv::hostWithPort(std::string(30, 'b'), 8002, out).has_value()) << "it must fit";
}

// With fileport the live port's playlist gives Kodi 20, which takes one playlist, both.
TEST(Playlist, WithTheFilePortTheLivePlaylistListsTheRecordingsToo) {
  Folder folder;
  folder.recording("News, \"late\"/Evening News.ts", 2, 100);
  folder.recording("film.ts", 1, 10);
  const kv::Credentials basic{"alice", "pw", {}, true, false};
  const std::span<const char> both = kv::livePlaylist("[::1]:8001", &basic, kv::PlaylistReader::anyPlayer, folder.path.c_str(), 8002);
  EXPECT_EQ(std::string(both.data(), both.size()),
            "#EXTM3U\n#EXTINF:-1 tvg-name=\"Live\",Live\n#KODIPROP:mimetype=video/mp2t\n"
            "#EXTVLCOPT:http-reconnect=true\nhttp://alice:pw@[::1]:8001/stablepids=1\n"
            "#EXTINF:1 media=\"true\" media-size=\"9776\",film\n#KODIPROP:mimetype=video/mp2t\n#KODIPROP:seekable=true\n"
            "http://alice:pw@[::1]:8002/film.ts\n"
            // Neither a quote nor a comma of a folder's name reaches the attribute.
            "#EXTINF:2 media=\"true\" media-size=\"19176\" media-dir=\"News; 'late'\",Evening News\n"
            "#KODIPROP:mimetype=video/mp2t\n#KODIPROP:seekable=true\nhttp://alice:pw@[::1]:8002/News%2C%20%22late%22/Evening%20News.ts\n");
  // Without fileroot there is nothing to list; the live entry stands alone.
  const std::span<const char> noRoot = kv::livePlaylist("box", nullptr, kv::PlaylistReader::anyPlayer, "", 8002);
  EXPECT_TRUE(std::string(noRoot.data(), noRoot.size()).ends_with("\nhttp://box/stablepids=1\n"));
}

}  // namespace
