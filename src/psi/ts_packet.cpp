#include "psi/ts_packet.h"

namespace kv {

int makeTsHeader(std::span<std::uint8_t> out, int start, int pid, int scrambling, int adaptation,
                 int counter) {
  if (out.size() < kTsHeaderSize) return 0;
  out[0] = kTsSyncByte;
  out[1] = static_cast<std::uint8_t>((start != 0 ? 0x40 : 0x00) | (pid >> 8));
  out[2] = static_cast<std::uint8_t>(pid & 0xFF);
  out[3] = static_cast<std::uint8_t>((scrambling << 6) | (adaptation << 4) | (counter & 0x0F));
  return static_cast<int>(kTsHeaderSize);
}

}  // namespace kv
