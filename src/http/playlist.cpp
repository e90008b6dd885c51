#include "http/playlist.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "config/log.h"
#include "config/percent_encoding.h"
#include "config/text_out.h"
#include "config/text_view.h"
#include "recordings/listing.h"

namespace kv {
namespace {

constexpr std::string_view kPlaylistName = "playlist.m3u";
constexpr std::size_t kHostMax = 255;

std::array<char, 1 << 20> body{};

// A URL part, percent-encoded.
void appendEncoded(TextOut& text, std::string_view part, bool keepSlash) {
  text.appendWith([&](std::span<char> rest) { return percentEncode(part, keepSlash, rest); });
}

bool isHostNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'; }
bool isIpv6Char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'; }

bool isPort(std::string_view text) {
  return !text.empty() && text.size() <= 5 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Where the connection came in, as a Host value, for a request without a usable Host line.
std::string_view ownAddress(std::span<char> out) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(0, reinterpret_cast<sockaddr*>(&address), &length) != 0) return "localhost";
  std::array<char, INET6_ADDRSTRLEN> text{};
  int written = 0;
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text.data(), text.size());
    written = std::snprintf(out.data(), out.size(), "%s:%u", text.data(), ntohs(v4.sin_port));
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    inet_ntop(AF_INET6, &v6.sin6_addr, text.data(), text.size());
    written = std::snprintf(out.data(), out.size(), "[%s]:%u", text.data(), ntohs(v6.sin6_port));
  } else {
    return "localhost";
  }
  if (written <= 0 || static_cast<std::size_t>(written) >= out.size()) return "localhost";
  return {out.data(), static_cast<std::size_t>(written)};
}

// "http://", then the credentials the playlist was asked with, then the host and "/".
void appendUrlStart(TextOut& text, std::string_view host, const Credentials* offered) {
  text.append("http://");
  if (offered != nullptr && offered->basic) {
    appendEncoded(text, offered->user, false);
    text.append(":");
    appendEncoded(text, offered->password, false);
    text.append("@");
  }
  text.append(host);
  text.append("/");
}

std::string_view hostOrOwn(std::string_view host, std::span<char> scratch) {
  return isUsableHost(host) ? host : ownAddress(scratch);
}

// A name as an attribute value of the #EXTINF line: a quote would end the value and a comma
// starts the title for players that read the line up to its first comma.
void appendAttribute(TextOut& text, std::string_view name) {
  for (const char c : name) text.append(c == '"' ? "'" : c == ',' ? ";" : std::string_view{&c, 1});
}

void appendRecording(TextOut& text, const RecordingItem& item, std::string_view host, const Credentials* offered) {
  const std::string_view path = item.path;
  const std::string_view title = item.title;
  const std::int64_t seconds = item.seconds;
  const std::int64_t size = item.size;
  const std::size_t slash = path.rfind('/');
  // Kodi's IPTV client lists an entry marked as media under Recordings, in its folder (media-dir;
  // it takes no folder from group-title), and can seek in it; VLC and mpv read the title after
  // the first comma as before.
  text.format("#EXTINF:%lld media=\"true\"", static_cast<long long>(seconds));
  if (size >= 0) text.format(" media-size=\"%lld\"", static_cast<long long>(size));
  if (slash != std::string_view::npos) {
    text.append(" media-dir=\"");
    appendAttribute(text, before(path, slash));
    text.append("\"");
  }
  text.format(",%.*s\n", static_cast<int>(title.size()), title.data());
  text.append("#KODIPROP:mimetype=video/mp2t\n#KODIPROP:seekable=true\n");
  appendUrlStart(text, host, offered);
  appendEncoded(text, path, true);
  if (offered != nullptr && !offered->token.empty()) {
    text.append("?token=");
    text.append(offered->token);
  }
  text.append("\n");
}

// Every recording under `root` as an entry whose URL goes to `urlHost`.
void appendRecordings(TextOut& text, const char* root, std::string_view urlHost, const Credentials* offered) {
  const RecordingListing listing = listRecordings(root);
  if (listing.rootFd < 0) return;
  std::size_t listed = 0;
  for (std::size_t i = 0; i < listing.count && !text.full; ++i) {
    const std::size_t before = text.length;
    appendRecording(text, recordingItem(listing, i), urlHost, offered);
    if (text.full) text.length = before;
    else ++listed;
  }
  closeRecordings(listing);
  const std::size_t leftOut = listing.count - listed + listing.leftOut;
  logMessage("playlist of %zu recordings\n", listed);
  if (leftOut > 0) logMessage("playlist: %zu more recordings left out, the playlist is full\n", leftOut);
  if (listing.unreachable > 0) {
    logMessage("playlist: %zu recordings left out, their path or URL is too long to be asked for\n", listing.unreachable);
  }
}

}  // namespace

bool isPlaylistTarget(std::string_view target) {
  if (!target.starts_with(kPlaylistName)) return false;
  if (target.size() == kPlaylistName.size()) return true;
  const char next = target[kPlaylistName.size()];
  return next == ' ' || next == '?' || next == '\r' || next == '\n';
}

bool isUsableHost(std::string_view host) {
  if (host.empty() || host.size() > kHostMax) return false;
  std::string_view name = host;
  std::string_view port;
  if (host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    if (!std::all_of(host.begin() + 1, host.begin() + static_cast<std::ptrdiff_t>(close), isIpv6Char)) return false;
    const std::string_view rest = after(host, close + 1);
    if (rest.empty()) return true;
    return rest.front() == ':' && isPort(after(rest, 1));
  }
  const std::size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    name = before(host, colon);
    port = after(host, colon + 1);
    if (!isPort(port)) return false;
  }
  return !name.empty() && std::all_of(name.begin(), name.end(), isHostNameChar);
}

PlaylistReader playlistReaderOf(std::string_view userAgent) {
  // Kodi's product name ("Kodi/20.1 (X11; ...)"), or a build's of its own that begins with it
  // ("KodifromDebian/20.1 ... Kodi_Fork_Kodi from Debian/1.0 ...").
  return userAgent.starts_with("Kodi") ? PlaylistReader::kodi : PlaylistReader::anyPlayer;
}

std::optional<std::string_view> hostWithPort(std::string_view host, int port, std::span<char> out) {
  // A colon after the address (past an IPv6 address's closing bracket) starts the port.
  const std::size_t close = host.starts_with('[') ? host.find(']') : 0;
  const std::size_t colon = close == std::string_view::npos ? std::string_view::npos : host.find(':', close);
  const std::string_view address = before(host, colon);
  const int written = std::snprintf(out.data(), out.size(), "%.*s:%d", static_cast<int>(address.size()), address.data(), port);
  if (written <= 0 || static_cast<std::size_t>(written) >= out.size()) return std::nullopt;
  return std::string_view{out.data(), static_cast<std::size_t>(written)};
}

std::span<const char> livePlaylist(std::string_view host, const Credentials* offered, PlaylistReader reader,
                                   const char* fileRoot, int filePort) {
  std::array<char, kHostMax + 16> scratch{};
  const std::string_view urlHost = hostOrOwn(host, scratch);
  TextOut text{body};
  text.append("#EXTM3U\n#EXTINF:-1 tvg-name=\"Live\",Live\n#KODIPROP:mimetype=video/mp2t\n#EXTVLCOPT:http-reconnect=true\n");
  appendUrlStart(text, urlHost, offered);
  // Stable PIDs let the players built on libavformat follow every zap; VLC follows either way.
  // Kodi follows a change of codecs only onto PIDs it has not met.
  if (offered != nullptr && !offered->token.empty()) {
    text.append("token=");
    text.append(offered->token);
    text.append("&");
  }
  text.append(reader == PlaylistReader::kodi ? "stablepids=2\n" : "stablepids=1\n");
  if (filePort <= 0) return {body.data(), text.length};
  // One playlist for both ports: a Kodi profile takes one.
  if (fileRoot[0] == '\0') {
    logMessage("playlist: no recordings without fileroot\n");
    return {body.data(), text.length};
  }
  std::array<char, kHostMax + 16> fileHost{};
  if (const std::optional<std::string_view> recordingsHost = hostWithPort(urlHost, filePort, fileHost)) {
    appendRecordings(text, fileRoot, *recordingsHost, offered);
  }
  return {body.data(), text.length};
}

std::span<const char> recordingsPlaylist(const char* root, std::string_view host, const Credentials* offered) {
  std::array<char, kHostMax + 16> scratch{};
  TextOut text{body};
  text.append("#EXTM3U\n");
  appendRecordings(text, root, hostOrOwn(host, scratch), offered);
  return {body.data(), text.length};
}

}  // namespace kv
