// Any configuration file text, main file and GUI file rules, and the integer notation.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The files are read whole and NUL-terminated, as start-up reads them.
  std::string text(reinterpret_cast<const char*>(data), size);
  kv::resetConfig();
  kv::parseConfigText(text, kv::mutableConfig());
  kv::parseGuiConfigText(text, kv::mutableConfig());
  if (kv::config().buffersize < kv::kMinBufferSize) __builtin_trap();
  if (kv::config().extrapidCount > kv::kMaxExtraPids) __builtin_trap();
  std::int32_t value = 0;
  kv::scanInteger(std::string_view(text), value);
  return 0;
}
