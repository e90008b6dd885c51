// Percent-encoding of a URL part (RFC 3986: every byte but the unreserved ones as %XX). The
// playlists encode the paths and credentials they put into URLs with it; the folder walk of the
// recordings leaves out a recording whose encoded path would not fit a request.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace kv {

// `text` with every byte but the unreserved ones (and "/" when `keepSlash`) as %XX, into `out`;
// the length, or none when it does not fit.
std::optional<std::size_t> percentEncode(std::string_view text, bool keepSlash, std::span<char> out);

}  // namespace kv
