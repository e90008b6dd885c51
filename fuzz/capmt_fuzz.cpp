// Any bytes from the CA daemon: the length field and the checked parse of a CA PMT message,
// held in a buffer of the reader's size as the reader holds it.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "service/capmt_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::array<std::uint8_t, kv::kCaPmtBufferSize> message{};
  static kv::CaPmt parsed;
  if (size < kv::kCaPmtHeaderSize) return 0;
  const std::size_t length = std::min(size, message.size());
  std::memcpy(message.data(), data, length);
  std::size_t payloadOffset = kv::kCaPmtHeaderSize;
  if (kv::caLengthIsLongForm(message[3])) {
    const std::size_t lengthBytes = kv::caLengthByteCount(message[3]);
    if (payloadOffset + lengthBytes > length) return 0;
    kv::caLongFormLength({message.data() + payloadOffset, lengthBytes});
    payloadOffset += lengthBytes;
  }
  kv::parseCaPmt({message.data(), length}, payloadOffset, parsed);
  if (parsed.pmtPidCount > parsed.pmtPids.size() || parsed.streamCount > parsed.streams.size()) __builtin_trap();
  for (std::size_t i = 0; i < parsed.streamCount; ++i) {
    if (parsed.streams[i].pid > 0x1FFF) __builtin_trap();
  }
  return 0;
}
