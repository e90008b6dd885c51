// The playlists that media centres add a box by (GET /playlist.m3u): on the live port one entry
// for the live stream, on the file port one per recording under `fileroot`, newest first, with
// its duration from the first and last PCR. URLs are built from the request's Host header and
// carry the credentials the playlist was asked with. readRequest answers with them; no stream
// is taken.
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

// The playlist body. `host` is the request's Host value (the connection's own address when it
// is missing or not usable); `offered` the credentials it came with (nullptr without authfile).
std::span<const char> livePlaylist(std::string_view host, const Credentials* offered);
// File mode: every .ts regular file under `root` (not following symbolic links), newest first.
std::span<const char> recordingsPlaylist(const char* root, std::string_view host, const Credentials* offered);

}  // namespace kv
