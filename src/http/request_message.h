// The request as this program understands it: its method, its target and the header values an
// answer may depend on, from the request line and header lines as they were read. Pure: bytes
// in, value out, no I/O and no state; readRequest decides the answer from the value.
#pragma once

#include <cstdint>
#include <string_view>

namespace kv {

enum class Method : std::uint8_t { get, head, other };

// Views into the bytes parsed.
struct RequestMessage {
  Method method = Method::other;
  // The text after "GET /" or "HEAD /" to the end of the line, with its real length (it may hold
  // NUL bytes). For any other method what follows the first five bytes, where a URL token is
  // still looked for.
  std::string_view target;
  bool playlist = false;  // the target asks for the playlist
  // Header values without the blanks around them; empty when the header is missing or the
  // header lines were not read.
  std::string_view host;
  std::string_view range;
  std::string_view authorization;
  std::string_view userAgent;
};

// `line` is the request line, `headers` the header lines read after it (possibly none).
RequestMessage parseRequest(std::string_view line, std::string_view headers);

// The value of the first header line with this name (compared without regard to case), without
// the blanks around it; empty when there is none.
std::string_view headerValue(std::string_view block, std::string_view name);

}  // namespace kv
