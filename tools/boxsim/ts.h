// Transport stream basics for the stand-in box: the packet type, the big-endian read helper,
// the header fields the broadcast and the demux look at, and CRC-32/MPEG-2.
// Used by every part of boxsim that touches broadcast bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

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
inline std::uint16_t packetPid(const Packet& packet) {
  return static_cast<std::uint16_t>((packet[1] & 0x1F) << 8 | packet[2]);
}
inline bool packetUnitStart(const Packet& packet) { return (packet[1] & 0x40) != 0; }
inline bool packetTransportError(const Packet& packet) { return (packet[1] & 0x80) != 0; }
inline bool packetHasPayload(const Packet& packet) { return (packet[3] & 0x10) != 0; }
inline bool packetHasAdaptation(const Packet& packet) { return (packet[3] & 0x20) != 0; }
inline std::uint8_t packetContinuity(const Packet& packet) { return packet[3] & 0x0F; }
inline void setPacketContinuity(Packet& packet, std::uint8_t counter) {
  packet[3] = static_cast<std::uint8_t>((packet[3] & 0xF0) | (counter & 0x0F));
}

// Offset of the payload within the packet; kPacketSize when there is none or the
// adaptation field claims more than the packet holds.
std::size_t payloadOffset(const Packet& packet);

// The 42-bit PCR as 27 MHz ticks, when the packet's adaptation field carries one.
bool packetPcr(const Packet& packet, std::uint64_t& pcr27MHz);

std::uint32_t crc32Mpeg2(std::span<const std::uint8_t> bytes);

}  // namespace boxsim
