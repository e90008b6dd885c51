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

// Who reads the playlist, told by the User-Agent it was asked with: Kodi keeps the decoder of a
// PID it has met, so its live entry asks for moving PIDs (stablepids=2); every other player's
// for stable ones.
enum class PlaylistReader : std::uint8_t { anyPlayer, kodi };
PlaylistReader playlistReaderOf(std::string_view userAgent);

// `host` (a usable Host value) with its port replaced by `port`, or given one; none when it does
// not fit `out`.
std::optional<std::string_view> hostWithPort(std::string_view host, int port, std::span<char> out);

// The playlist body. `host` is the request's Host value (the connection's own address when it
// is missing or not usable); `offered` the credentials it came with (nullptr without authfile).
// With `filePort` above 0 the recordings under `fileRoot` follow the live entry, their URLs on
// that port.
std::span<const char> livePlaylist(std::string_view host, const Credentials* offered, PlaylistReader reader,
                                   const char* fileRoot, int filePort);
// File mode: every .ts regular file under `root` (not following symbolic links), newest first.
std::span<const char> recordingsPlaylist(const char* root, std::string_view host, const Credentials* offered);

}  // namespace kv
