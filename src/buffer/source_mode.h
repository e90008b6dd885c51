// Where the stream's bytes come from, as the program's argument names it: the box's channel
// ("-ts", live) or a recording ("-tsfile", file). Start-up decides it once; the source reader
// holds it, and the request reading and the event loop are handed it.
#pragma once

#include <cstdint>

namespace kv {

enum class SourceMode : std::uint8_t { none = 0, live = 2, file = 3 };

}  // namespace kv
