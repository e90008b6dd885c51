// Any configuration file text, main file and GUI file rules, and the integer notation.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The files are read whole and NUL-terminated, as start-up reads them.
  std::string text(reinterpret_cast<const char*>(data), size);
  kv::Config settings = kv::builtInConfig();
  kv::parseConfigText(text, settings);
  kv::parseGuiConfigText(text, settings);
  if (settings.buffersize < kv::kMinBufferSize) __builtin_trap();
  if (settings.extrapidCount > kv::kMaxExtraPids) __builtin_trap();
  std::int32_t value = 0;
  kv::scanInteger(std::string_view(text), value);
  return 0;
}
