// The 4-byte transport stream packet header (ISO/IEC 13818-1).
// Used by the PAT builder and the PMT packetiser (psi) and by the live stream sequence.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kv {

inline constexpr std::size_t kTsPacketSize = 188;
inline constexpr std::size_t kTsHeaderSize = 4;
inline constexpr std::uint8_t kTsSyncByte = 0x47;

using TsPacket = std::array<std::uint8_t, kTsPacketSize>;
static_assert(sizeof(TsPacket) == 188, "a TS packet is 188 bytes");

// The fields after the sync byte. Each is written with its own bits only (PID 13, scrambling
// and adaptation 2, counter 4), so an out-of-range value never spills into a neighbour.
struct TsHeader {
  bool payloadUnitStart = false;
  std::uint16_t pid = 0;
  std::uint8_t scrambling = 0;  // transport_scrambling_control
  std::uint8_t adaptation = 1;  // adaptation_field_control: 1 is payload only
  int continuityCounter = 0;
};

// Writes the header at out[0..3] and returns 4; writes nothing and returns 0 if out is shorter.
int makeTsHeader(std::span<std::uint8_t> out, const TsHeader& header);

}  // namespace kv
