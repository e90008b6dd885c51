// Any bytes on the running stream's viewer socket: a hand-off is taken whole or not at all, and
// one that is taken carries keys within their bound that build the same message again.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "process/viewer_handoff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<kv::HandOff> handOff = kv::parseHandOff({data, size});
  if (!handOff) return 0;
  if (handOff->keysLength > kv::kMaxHandOffKeys || size != kv::kHandOffHeaderBytes + handOff->keysLength) std::abort();
  // Keys without a blank or NUL go out as they came.
  const std::string_view keys = handOff->keysText();
  if (keys.find_first_of(std::string_view{" \t\r\n\0", 5}) != std::string_view::npos) return 0;
  std::array<std::uint8_t, kv::kMaxHandOffMessage> again{};
  const std::size_t length = kv::buildHandOff(keys, again);
  if (length != size || std::memcmp(again.data(), data, size) != 0) std::abort();
  return 0;
}
