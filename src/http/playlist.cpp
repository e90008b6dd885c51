#include "http/playlist.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/log.h"
#include "config/text_out.h"
#include "http/duration_cache.h"
#include "http/recording.h"
#include "http/text_view.h"
#include "psi/ts_reader.h"

namespace kv {
namespace {

constexpr std::string_view kPlaylistName = "playlist.m3u";
constexpr std::size_t kHostMax = 255;
constexpr std::size_t kPacket = kTsPacketSize;
constexpr std::uint64_t kPcrWrap = (std::uint64_t{1} << 33) * 300;
constexpr std::uint64_t kPcrHz = 27000000;
// Reads for the PCRs, from each end: a first one of 96 kB, then up to three in all (a PCR comes
// at least every 100 ms, so even a 20 Mbit/s recording has one within 250 kB). A recording
// without one costs those three, not a gigabyte for a folder of them.
constexpr std::size_t kPcrChunk = kPacket * 512;
constexpr std::size_t kPcrSearchMax = kPcrChunk * 3;
constexpr int kFolderDepthMax = 8;
constexpr std::size_t kRecordingsMax = 1000;

std::array<char, 1 << 20> body{};
std::array<std::uint8_t, kPcrChunk> chunk{};
std::array<char, 512 * 1024> names{};

struct Recording {
  std::int64_t seconds;
  std::int64_t nanoseconds;
  std::uint32_t nameAt;
  std::uint32_t nameLength;
};
std::array<Recording, kRecordingsMax> recordings{};

// A URL part, percent-encoded.
void appendEncoded(TextOut& text, std::string_view part, bool keepSlash) {
  text.appendWith([&](std::span<char> rest) { return percentEncode(part, keepSlash, rest); });
}

bool isUnreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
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

bool packetAt(std::span<const std::uint8_t> bytes, std::size_t at) {
  return at + kPacket <= bytes.size() && TsReader{bytes.subspan(at, kPacket)}.synced();
}

// The first offset from which whole packets follow (three sync bytes in a row, or as many as
// the bytes hold).
std::optional<std::size_t> syncOffset(std::span<const std::uint8_t> bytes) {
  for (std::size_t at = 0; at < kPacket && at + kPacket <= bytes.size(); ++at) {
    bool synced = true;
    for (std::size_t next = at; synced && next < at + 3 * kPacket && next + kPacket <= bytes.size(); next += kPacket) {
      synced = bytes[next] == kTsSyncByte;
    }
    if (synced) return at;
  }
  return std::nullopt;
}

std::size_t readAt(int fd, std::span<std::uint8_t> into, std::int64_t offset) {
  std::size_t got = 0;
  while (got < into.size()) {
    const ssize_t n = pread(fd, into.data() + got, into.size() - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

bool endsInRecordingName(std::string_view path) {
  // The URL's path ends at its first ".ts": only a name whose first ".ts" is its end can be asked for.
  const std::size_t first = path.find(".ts");
  return first != std::string_view::npos && first + 3 == path.size();
}

bool hasControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// A name as an attribute value of the #EXTINF line: a quote would end the value and a comma
// starts the title for players that read the line up to its first comma.
void appendAttribute(TextOut& text, std::string_view name) {
  for (const char c : name) text.append(c == '"' ? "'" : c == ',' ? ";" : std::string_view{&c, 1});
}

struct Walk {
  std::size_t count = 0;
  std::size_t namesUsed = 0;
  std::size_t leftOut = 0;
  std::size_t unreachable = 0;  // names whose URL or full path a request could not give
  std::size_t pathMax = kFilePathMax;  // for a name below the root, so that root + "/" + name fits
  std::size_t oldest = 0;  // once the table is full, the entry a newer recording replaces
  std::array<char, kFilePathMax + 1> path{};
};

bool isNewer(const Recording& a, const Recording& b) {
  return a.seconds != b.seconds ? a.seconds > b.seconds : a.nanoseconds > b.nanoseconds;
}

void findOldest(Walk& walk) {
  walk.oldest = 0;
  for (std::size_t i = 1; i < walk.count; ++i) {
    if (isNewer(recordings[walk.oldest], recordings[i])) walk.oldest = i;
  }
}

// Replaced entries leave their names behind: the names still in use move down, in order, to
// close the gaps.
void compactNames(Walk& walk) {
  std::sort(recordings.begin(), recordings.begin() + static_cast<std::ptrdiff_t>(walk.count),
            [](const Recording& a, const Recording& b) { return a.nameAt < b.nameAt; });
  walk.namesUsed = 0;
  for (std::size_t i = 0; i < walk.count; ++i) {
    Recording& recording = recordings[i];
    std::memmove(names.data() + walk.namesUsed, names.data() + recording.nameAt, recording.nameLength);
    recording.nameAt = static_cast<std::uint32_t>(walk.namesUsed);
    walk.namesUsed += recording.nameLength;
  }
  findOldest(walk);
}

// The table keeps the newest recordings: once it is full, a newer one takes the oldest's place.
void noteRecording(Walk& walk, std::size_t pathLength, const struct stat& status) {
  std::array<char, kFilePathMax + 1> encoded{};
  if (pathLength > walk.pathMax || !percentEncode({walk.path.data(), pathLength}, true, encoded)) {
    ++walk.unreachable;
    return;
  }
  const Recording candidate{static_cast<std::int64_t>(status.st_mtim.tv_sec), static_cast<std::int64_t>(status.st_mtim.tv_nsec),
                            0, static_cast<std::uint32_t>(pathLength)};
  const bool full = walk.count == recordings.size();
  if (full && !isNewer(candidate, recordings[walk.oldest])) {
    ++walk.leftOut;
    return;
  }
  if (pathLength > names.size() - walk.namesUsed) compactNames(walk);
  if (pathLength > names.size() - walk.namesUsed) {
    ++walk.leftOut;
    return;
  }
  std::memcpy(names.data() + walk.namesUsed, walk.path.data(), pathLength);
  const std::size_t slot = full ? walk.oldest : walk.count++;
  if (full) ++walk.leftOut;
  recordings[slot] = candidate;
  recordings[slot].nameAt = static_cast<std::uint32_t>(walk.namesUsed);
  walk.namesUsed += pathLength;
  if (walk.count == recordings.size()) findOldest(walk);
}

// The folder at walk.path[0..pathLength) (relative to rootFd; empty for the root itself).
void walkFolder(Walk& walk, int folderFd, std::size_t pathLength, int depth) {
  DIR* folder = fdopendir(folderFd);
  if (folder == nullptr) {
    close(folderFd);
    return;
  }
  while (const dirent* entry = readdir(folder)) {
    const std::string_view name{entry->d_name};
    if (name.empty() || name.front() == '.' || hasControlByte(name)) continue;
    const std::size_t length = pathLength + (pathLength > 0 ? 1 : 0) + name.size();
    if (length > kFilePathMax) continue;
    struct stat status {};
    if (fstatat(dirfd(folder), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    char* at = walk.path.data() + pathLength;
    if (pathLength > 0) *at++ = '/';
    std::memcpy(at, name.data(), name.size());
    if (S_ISDIR(status.st_mode) && depth < kFolderDepthMax) {
      const int inner = openat(dirfd(folder), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (inner >= 0) walkFolder(walk, inner, length, depth + 1);
    } else if (S_ISREG(status.st_mode) && endsInRecordingName({walk.path.data(), length})) {
      noteRecording(walk, length, status);
    }
  }
  closedir(folder);
}

void appendRecordings(TextOut& text, const char* root, std::string_view urlHost, const Credentials* offered);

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

std::optional<std::size_t> percentEncode(std::string_view text, bool keepSlash, std::span<char> out) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::size_t length = 0;
  for (const char c : text) {
    if (isUnreserved(c) || (keepSlash && c == '/')) {
      if (length + 1 > out.size()) return std::nullopt;
      out[length++] = c;
      continue;
    }
    if (length + 3 > out.size()) return std::nullopt;
    const auto byte = static_cast<unsigned char>(c);
    out[length++] = '%';
    out[length++] = kHex[byte >> 4];
    out[length++] = kHex[byte & 0x0F];
  }
  return length;
}

std::optional<Pcr> firstPcr(std::span<const std::uint8_t> bytes) {
  const std::optional<std::size_t> start = syncOffset(bytes);
  if (!start) return std::nullopt;
  for (std::size_t at = *start; packetAt(bytes, at); at += kPacket) {
    const TsReader packet{bytes.subspan(at, kPacket)};
    if (const std::optional<std::uint64_t> pcr = packet.pcr()) return Pcr{packet.pid(), *pcr};
  }
  return std::nullopt;
}

std::optional<std::uint64_t> lastPcr(std::span<const std::uint8_t> bytes, std::uint16_t pid) {
  const std::optional<std::size_t> start = syncOffset(bytes);
  if (!start) return std::nullopt;
  std::optional<std::uint64_t> last;
  for (std::size_t at = *start; packetAt(bytes, at); at += kPacket) {
    const TsReader packet{bytes.subspan(at, kPacket)};
    if (packet.pid() != pid) continue;
    if (const std::optional<std::uint64_t> pcr = packet.pcr()) last = pcr;
  }
  return last;
}

std::int64_t pcrSpanSeconds(std::uint64_t first, std::uint64_t last) {
  const std::uint64_t ticks = last >= first ? last - first : last + kPcrWrap - first;
  // A clock that went back (a splice, a reset at the broadcaster) reads as a wrap of almost the
  // whole 26.5 h period; a recording that really spans the wrap is far shorter than half of it.
  if (last < first && ticks >= kPcrWrap / 2) return -1;
  return static_cast<std::int64_t>((ticks + kPcrHz / 2) / kPcrHz);
}

std::int64_t recordingDuration(int fd, std::int64_t size) {
  std::optional<Pcr> first;
  for (std::int64_t offset = 0; !first && offset < size && offset < static_cast<std::int64_t>(kPcrSearchMax);
       offset += static_cast<std::int64_t>(kPcrChunk)) {
    const std::size_t got = readAt(fd, chunk, offset);
    if (got == 0) break;
    first = firstPcr(std::span<const std::uint8_t>{chunk.data(), got});
  }
  if (!first) return -1;
  // Backwards from the end, a chunk at a time, each starting a packet's length before the
  // previous one ended so a packet cut by the chunk's edge is whole in one of them.
  std::int64_t end = size;
  for (std::int64_t searched = 0; end > 0 && searched < static_cast<std::int64_t>(kPcrSearchMax);) {
    const std::int64_t start = std::max<std::int64_t>(0, end - static_cast<std::int64_t>(kPcrChunk));
    const std::size_t got = readAt(fd, std::span<std::uint8_t>{chunk.data(), static_cast<std::size_t>(end - start)}, start);
    if (const std::optional<std::uint64_t> last = lastPcr(std::span<const std::uint8_t>{chunk.data(), got}, first->pid)) {
      return pcrSpanSeconds(first->value, *last);
    }
    if (start == 0) break;
    searched += end - start;
    end = start + static_cast<std::int64_t>(kPacket);
  }
  return -1;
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

RecordingListing listRecordings(const char* root) {
  RecordingListing listing;
  listing.rootFd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing.rootFd < 0) {
    logMessage("playlist: fileroot %s: %s\n", root, std::strerror(errno));
    return listing;
  }
  // One walk at a time: the durations one finds are the next one's to take.
  openDurationCache(root);
  Walk walk;
  // A request's path is refused when the root's real path, a slash and the name do not fit.
  std::array<char, PATH_MAX> resolvedRoot{};
  if (realpath(root, resolvedRoot.data()) != nullptr) {
    walk.pathMax = kFilePathMax - std::min<std::size_t>(kFilePathMax, std::strlen(resolvedRoot.data()) + 1);
  }
  walkFolder(walk, dup(listing.rootFd), 0, 0);
  std::sort(recordings.begin(), recordings.begin() + static_cast<std::ptrdiff_t>(walk.count), isNewer);
  listing.count = walk.count;
  listing.leftOut = walk.leftOut;
  listing.unreachable = walk.unreachable;
  return listing;
}

void closeRecordings(const RecordingListing& listing) {
  closeDurationCache();
  if (listing.rootFd >= 0) close(listing.rootFd);
}

RecordingItem recordingItem(const RecordingListing& listing, std::size_t index) {
  const Recording& recording = recordings[index];
  RecordingItem item;
  item.path = {names.data() + recording.nameAt, recording.nameLength};
  item.modified = recording.seconds;
  std::array<char, kFilePathMax + 1> name{};
  std::memcpy(name.data(), item.path.data(), item.path.size());
  const int fd = openat(listing.rootFd, name.data(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
      item.size = static_cast<std::int64_t>(status.st_size);
      const RecordingKey key{item.path, item.size, static_cast<std::int64_t>(status.st_mtim.tv_sec),
                             static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
      const std::optional<std::int64_t> cached = cachedDuration(key);
      item.seconds = cached ? *cached : recordingDuration(fd, status.st_size);
      keepDuration(key, item.seconds);
    }
    close(fd);
  }
  const std::size_t slash = item.path.rfind('/');
  item.title = after(item.path, slash == std::string_view::npos ? 0 : slash + 1);
  item.title.remove_suffix(3);
  return item;
}

namespace {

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

std::span<const char> recordingsPlaylist(const char* root, std::string_view host, const Credentials* offered) {
  std::array<char, kHostMax + 16> scratch{};
  TextOut text{body};
  text.append("#EXTM3U\n");
  appendRecordings(text, root, hostOrOwn(host, scratch), offered);
  return {body.data(), text.length};
}

}  // namespace kv
