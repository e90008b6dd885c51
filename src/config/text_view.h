// Cutting views of the request and of the files it leads to without std::string_view::substr,
// whose range check can throw and so pulls the C++ runtime's unwinder into the program. Used by
// the request, the password check, the playlists and the recordings.
#pragma once

#include <algorithm>
#include <string_view>

namespace kv {

// The text after its first `count` bytes (none when it is shorter).
inline std::string_view after(std::string_view text, std::size_t count) {
  text.remove_prefix(std::min(count, text.size()));
  return text;
}

// The first `count` bytes of the text (all of it when it is shorter; npos gives all).
inline std::string_view before(std::string_view text, std::size_t count) {
  return {text.data(), std::min(count, text.size())};
}

}  // namespace kv
