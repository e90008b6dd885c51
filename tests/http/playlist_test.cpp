// The playlists: which targets ask for one, which Host values make URLs, and the two playlists'
// text (the recordings listed come from the walk, tested with it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string>

#include "common/recording_folder.h"
#include "http/playlist.h"

namespace {

// A target asks for the playlist only when it starts with exactly "playlist.m3u" and the name then
// ends, at a space, a '?', a line end or the end of the text. Case matters, and a leading folder
// or a longer name such as "playlist.m3u8" or "playlist.m3u.ts" does not ask for it.
TEST(Playlist, AskedForByItsNameAlone) {
  const std::pair<std::string_view, bool> cases[] = {
      {"playlist.m3u HTTP/1.1\r\n", true}, {"playlist.m3u?token=x HTTP/1.1\r\n", true},
      {"playlist.m3u\r\n", true},          {"playlist.m3u", true},
      {"playlist.m3u8 HTTP/1.1\r\n", false}, {"playlist.m3u.ts HTTP/1.1\r\n", false},
      {"x/playlist.m3u HTTP/1.1\r\n", false}, {"Playlist.m3u HTTP/1.1\r\n", false},
  };
  for (const auto& [target, asks] : cases) EXPECT_EQ(kv::isPlaylistTarget(target), asks) << target;
}

// Accepted are a bare name, a name or IPv4 address with a numeric port, and a bracketed IPv6
// address with or without a port. Refused are an empty value, a space, a port with a letter, an
// empty or six-digit port, an unclosed bracket, text after the bracket, empty brackets, quotes or
// angle brackets, an '@' user part and a 256-character name.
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

// The expected text lists the three in the reverse of the order they were made, and each #EXTINF
// value equals the second argument given to recording(). The title drops ".ts" and a subfolder
// goes into media-dir. The URL percent-encodes a space as %20 and '&' as %26, while the title
// keeps them.
TEST(Playlist, RecordingsNewestFirstWithTheirDurationsAndEncodedUrls) {
  const kvtest::RecordingFolder folder;
  folder.recording("old news.ts", 3, 3000);
  folder.recording("sub/Film & more.ts", 2, 100);
  folder.recording("newest.ts", 1, 10);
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
  // The password string holds ten bytes, the last a NUL, but the span passes only nine. So the
  // URL's user part reads p%40ss%20word, with '@' as %40, a space as %20 and no trace of the NUL.
  const kv::Credentials basic{"alice", {password.data(), 9}, {}, true, false};
  const kv::Credentials token{{}, {}, "t0k", false, false};
  const std::span<const char> withBasic = kv::recordingsPlaylist(folder.path.c_str(), "[::1]:8002", &basic);
  EXPECT_NE(std::string(withBasic.data(), withBasic.size()).find("\nhttp://alice:p%40ss%20word@[::1]:8002/newest.ts\n"),
            std::string::npos);
  // Token credentials add no user part; the token follows the file path as a ?token= query.
  const std::span<const char> withToken = kv::recordingsPlaylist(folder.path.c_str(), "[::1]:8002", &token);
  EXPECT_NE(std::string(withToken.data(), withToken.size()).find("\nhttp://[::1]:8002/old%20news.ts?token=t0k\n"),
            std::string::npos);
}

// Kodi is told by its User-Agent and gets moving PIDs; every other player stable ones.
TEST(Playlist, TheLiveEntryAsksForStablePidsAndKodisForMovingOnes) {
  using enum kv::PlaylistReader;
  // Only an agent beginning with "Kodi", capital K, counts as Kodi, and a longer name such as
  // "KodifromDebian" counts too. Lower-case "kodi", "Kodi" later in the string and an empty agent
  // all count as any player.
  const std::pair<std::string_view, kv::PlaylistReader> agents[] = {
      {"Kodi/20.1 (X11; Linux x86_64) Debian/12 X11 App_Bitness/64 Version/20.1-(20.1.0)-Git:20230311-dfsg", kodi},
      {"KodifromDebian/20.1 (X11; Linux x86_64) Kodi_Fork_Kodi from Debian/1.0 Debian GNU/Linux/12 App_Bitness/64", kodi},
      {"VLC/3.0.18 LibVLC/3.0.18", anyPlayer}, {"libmpv", anyPlayer}, {"Lavf/59.27.100", anyPlayer},
      {"", anyPlayer}, {"kodi/20.1", anyPlayer}, {"Mozilla/5.0 Kodi/20.1", anyPlayer},
  };
  for (const auto& [agent, reader] : agents) EXPECT_EQ(kv::playlistReaderOf(agent), reader) << agent;

  const kv::Credentials token{{}, {}, "t0k", false, false};
  // With an empty fileroot and port 0 the playlist holds the live entry alone. Its URL carries its
  // keys right after the slash, not after a '?', and any player is asked for stablepids=1.
  const std::span<const char> plain = kv::livePlaylist("[::1]:8001", nullptr, anyPlayer, "", 0);
  EXPECT_EQ(std::string(plain.data(), plain.size()),
            "#EXTM3U\n#EXTINF:-1 tvg-name=\"Live\",Live\n#KODIPROP:mimetype=video/mp2t\n"
            "#EXTVLCOPT:http-reconnect=true\nhttp://[::1]:8001/stablepids=1\n");
  const std::span<const char> withToken = kv::livePlaylist("box", &token, anyPlayer, "", 0);
  // A token becomes the first key of the live path, joined to stablepids by '&', unlike the
  // ?token= query of a recording's URL.
  EXPECT_TRUE(std::string(withToken.data(), withToken.size()).ends_with("\nhttp://box/token=t0k&stablepids=1\n"));
  const std::span<const char> forKodi = kv::livePlaylist("box", &token, kodi, "", 0);
  // Kodi's entry differs only in stablepids=2.
  EXPECT_TRUE(std::string(forKodi.data(), forKodi.size()).ends_with("\nhttp://box/token=t0k&stablepids=2\n"));
}

// hostWithPort writes the host with its port replaced, or added when it has none; a bracketed IPv6
// address keeps its brackets and gets the port after them.
TEST(Playlist, TheFilePortTakesThePlaceOfTheHostsPort) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"box:8001", "box:8002"},       {"box", "box:8002"},
      {"10.0.0.1:80", "10.0.0.1:8002"}, {"[::1]:8001", "[::1]:8002"},
      {"[fe80::1]", "[fe80::1]:8002"},
  };
  std::array<char, 32> out{};
  for (const auto& [host, expected] : cases) EXPECT_EQ(kv::hostWithPort(host, 8002, out), expected) << host;
  // Thirty characters plus ":8002" make 35, more than the 32-byte buffer holds, so no value comes
  // back.
  EXPECT_FALSE(kv::hostWithPort(std::string(30, 'b'), 8002, out).has_value()) << "it must fit";
}

// With fileport the live port's playlist gives Kodi 20, which takes one playlist, both.
TEST(Playlist, WithTheFilePortTheLivePlaylistListsTheRecordingsToo) {
  const kvtest::RecordingFolder folder;
  folder.recording("News, \"late\"/Evening News.ts", 2, 100);
  folder.recording("film.ts", 1, 10);
  const kv::Credentials basic{"alice", "pw", {}, true, false};
  // Given a fileroot and port 8002, each recording's URL uses the Host value with its port changed
  // to 8002, while the live entry keeps 8001. The basic credentials go into both.
  const std::span<const char> both = kv::livePlaylist("[::1]:8001", &basic, kv::PlaylistReader::anyPlayer, folder.path.c_str(), 8002);
  // In media-dir the comma becomes ';' and each double quote a single quote, while the URL
  // percent-encodes them as %2C and %22.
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
