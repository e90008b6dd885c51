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

// Writes sync byte, payload_unit_start_indicator (start != 0), PID, scrambling, adaptation and
// counter & 0x0F at out[0..3] and returns 4. Only the counter is masked: pid must be below 0x2000
// and scrambling and adaptation below 4. Writes nothing and returns 0 if out is shorter than 4.
int makeTsHeader(std::span<std::uint8_t> out, int start, int pid, int scrambling, int adaptation,
                 int counter);

}  // namespace kv
