/*
 * Packs a TsHeader into the four header bytes, masking every field to its own width so no value
 * spills into a neighbouring field.
 */
#include "psi/ts_packet.h"

#include "psi/bytes.h"

namespace kv {

int makeTsHeader(std::span<std::uint8_t> out, const TsHeader& header) {
  if (out.size() < kTsHeaderSize) return 0;
  const std::uint16_t pid = header.pid & 0x1FFF;
  put8(out, 0, kTsSyncByte);
  // 0x4000 is payload_unit_start_indicator; the transport_error and priority bits are always
  // written as 0.
  put16(out, 1, static_cast<std::uint16_t>((header.payloadUnitStart ? 0x4000 : 0x0000) | pid));
  put8(out, 3, static_cast<std::uint8_t>(((header.scrambling & 0x03) << 6) | ((header.adaptation & 0x03) << 4) |
                                         (header.continuityCounter & 0x0F)));
  return static_cast<int>(kTsHeaderSize);
}

}  // namespace kv
