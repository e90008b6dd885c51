// Text written into a fixed buffer allocated once by the caller (a playlist, a page, the status):
// what does not fit is not written, and `full` says so, so that the caller can cut at a whole entry.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace kv {

struct TextOut {
  std::span<char> out;
  std::size_t length = 0;
  bool full = false;

  void append(std::string_view text) {
    if (full || text.size() > out.size() - length) {
      full = true;
      return;
    }
    std::memcpy(out.data() + length, text.data(), text.size());
    length += text.size();
  }
  __attribute__((format(printf, 2, 3))) void format(const char* pattern, ...) {
    if (full) return;
    va_list values;
    va_start(values, pattern);
    const int written = std::vsnprintf(out.data() + length, out.size() - length, pattern, values);
    va_end(values);
    if (written < 0 || static_cast<std::size_t>(written) >= out.size() - length) {
      full = true;
      return;
    }
    length += static_cast<std::size_t>(written);
  }
  // For a writer that fills the rest of the buffer and returns how much it wrote (nothing when it
  // did not fit): encodings and escapes.
  template <typename Writer>
  void appendWith(Writer writer) {
    if (full) return;
    const std::optional<std::size_t> written = writer(out.subspan(length));
    if (!written) {
      full = true;
      return;
    }
    length += *written;
  }
};

}  // namespace kv
