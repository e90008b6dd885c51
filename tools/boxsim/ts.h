// Transport stream basics for the stand-in box: the packet type, the big-endian read helper,
// the continuity counter's rewrite and CRC-32/MPEG-2; the header fields are read with the
// program's own kv::TsReader. Used by every part of boxsim that touches broadcast bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "psi/ts_reader.h"

namespace boxsim {

inline constexpr std::size_t kPacketSize = 188;
inline constexpr std::uint8_t kSyncByte = 0x47;
inline constexpr std::uint16_t kNullPid = 0x1FFF;
inline constexpr std::uint16_t kPidCount = 0x2000;

using Packet = std::array<std::uint8_t, kPacketSize>;
static_assert(sizeof(Packet) == kPacketSize);

inline std::uint16_t getU16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}
inline void setPacketContinuity(Packet& packet, std::uint8_t counter) {
  packet[3] = static_cast<std::uint8_t>((packet[3] & 0xF0) | (counter & 0x0F));
}

std::uint32_t crc32Mpeg2(std::span<const std::uint8_t> bytes);

}  // namespace boxsim
