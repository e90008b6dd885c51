// The playlists that media centres add a box by (GET /playlist.m3u): on the live port one entry
// for the live stream (and, with `fileport`, the recordings too), on the file port one per
// recording under `fileroot`, newest first, marked as media with its duration from the first and
// last PCR, its size and its folder. URLs are built from the request's Host header and carry the
// credentials the playlist was asked with. readRequest answers with them; no stream is taken.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "http/auth.h"

namespace kv {

// The target (the text after "GET /") asks for the playlist: "playlist.m3u" up to a blank, a
// "?", a line end or the end.
bool isPlaylistTarget(std::string_view target);

// A Host value usable in a URL as it stands: a name or IPv4 address, or an IPv6 address in
// brackets, each with an optional ":port"; at most 255 characters.
bool isUsableHost(std::string_view host);

// `text` with every byte but the unreserved ones (and "/" when `keepSlash`) as %XX, into `out`;
// the length, or none when it does not fit.
std::optional<std::size_t> percentEncode(std::string_view text, bool keepSlash, std::span<char> out);

// The PCR (27 MHz) of the first packet carrying one in `bytes` (whole packets found by their
// sync bytes), with its PID; and the last PCR on `pid`. None when there is none.
struct Pcr {
  std::uint16_t pid;
  std::uint64_t value;
};
std::optional<Pcr> firstPcr(std::span<const std::uint8_t> bytes);
std::optional<std::uint64_t> lastPcr(std::span<const std::uint8_t> bytes, std::uint16_t pid);
// Whole seconds, rounded, from the first to the last PCR (the 33-bit base may have wrapped once);
// -1 when the clock went back instead.
std::int64_t pcrSpanSeconds(std::uint64_t first, std::uint64_t last);

// The recording's duration in seconds from its first and last PCR; -1 when it has none.
std::int64_t recordingDuration(int fd, std::int64_t size);

// Who reads the playlist, told by the User-Agent it was asked with: Kodi keeps the decoder of a
// PID it has met, so its live entry asks for moving PIDs (stablepids=2); every other player's
// for stable ones.
enum class PlaylistReader : std::uint8_t { anyPlayer, kodi };
PlaylistReader playlistReaderOf(std::string_view userAgent);

// `host` (a usable Host value) with its port replaced by `port`, or given one; none when it does
// not fit `out`.
std::optional<std::string_view> hostWithPort(std::string_view host, int port, std::span<char> out);

// The recordings under `root` (not following symbolic links; of more than 1000 the newest are
// kept), newest first, as the file port's playlist and its watch page list them. Held in static
// memory until the next listing; one listing runs at a time, until the caller ends it with
// closeRecordings (rootFd is -1 when the root cannot be opened).
struct RecordingListing {
  int rootFd = -1;
  std::size_t count = 0;
  std::size_t leftOut = 0;      // newer ones took their place, or the names' store was full
  std::size_t unreachable = 0;  // their URL or path below the root is too long to be asked for
};
RecordingListing listRecordings(const char* root);
// One recording of the listing: its path below the root, its title (the file name without
// ".ts"), duration in seconds and size in bytes (-1: unknown) and modification time.
struct RecordingItem {
  std::string_view path;
  std::string_view title;
  std::int64_t seconds = -1;
  std::int64_t size = -1;
  std::int64_t modified = 0;
};
RecordingItem recordingItem(const RecordingListing& listing, std::size_t index);
// Keeps the durations found for the next listing and lets it run.
void closeRecordings(const RecordingListing& listing);

// The playlist body. `host` is the request's Host value (the connection's own address when it
// is missing or not usable); `offered` the credentials it came with (nullptr without authfile).
// With `filePort` above 0 the recordings under `fileRoot` follow the live entry, their URLs on
// that port.
std::span<const char> livePlaylist(std::string_view host, const Credentials* offered, PlaylistReader reader,
                                   const char* fileRoot, int filePort);
// File mode: every .ts regular file under `root` (not following symbolic links), newest first.
std::span<const char> recordingsPlaylist(const char* root, std::string_view host, const Credentials* offered);

}  // namespace kv
