// Where the stream's bytes come from, as the program's argument names it: the box's channel
// ("-ts", live) or a recording ("-tsfile", file). Start-up decides it once; the source reader
// holds it, and the request reading and the event loop are handed it.
#pragma once

#include <cstdint>
#include <string_view>

namespace kv {

enum class SourceMode : std::uint8_t { none = 0, live = 2, file = 3 };

// The mode the argument's word after its first character names: "tsfile..." a recording, any
// other "ts..." the channel, anything else none. Start-up reads its own argument with it, the
// hand-over the arguments of other instances (whose first character may be the holder's mark).
constexpr SourceMode sourceModeOfWord(std::string_view word) {
  if (word.starts_with("tsfile")) return SourceMode::file;
  if (word.starts_with("ts")) return SourceMode::live;
  return SourceMode::none;
}

}  // namespace kv
