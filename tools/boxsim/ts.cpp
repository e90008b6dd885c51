#include "ts.h"

namespace boxsim {

namespace {

constexpr std::array<std::uint32_t, 256> makeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t value = i << 24;
    for (int bit = 0; bit < 8; ++bit) value = (value & 0x80000000u) ? (value << 1) ^ 0x04C11DB7u : value << 1;
    table[i] = value;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = makeCrcTable();

}  // namespace

std::size_t payloadOffset(const Packet& packet) {
  if (!packetHasPayload(packet)) return kPacketSize;
  if (!packetHasAdaptation(packet)) return 4;
  std::size_t offset = 5 + static_cast<std::size_t>(packet[4]);
  return offset < kPacketSize ? offset : kPacketSize;
}

bool packetPcr(const Packet& packet, std::uint64_t& pcr27MHz) {
  if (!packetHasAdaptation(packet) || packet[4] < 7 || (packet[5] & 0x10) == 0) return false;
  std::uint64_t base = static_cast<std::uint64_t>(packet[6]) << 25 | static_cast<std::uint64_t>(packet[7]) << 17 |
                       static_cast<std::uint64_t>(packet[8]) << 9 | static_cast<std::uint64_t>(packet[9]) << 1 |
                       static_cast<std::uint64_t>(packet[10] >> 7);
  std::uint64_t extension = static_cast<std::uint64_t>(packet[10] & 0x01) << 8 | packet[11];
  pcr27MHz = base * 300 + extension;
  return true;
}

std::uint32_t crc32Mpeg2(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t byte : bytes) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ byte) & 0xFF];
  return crc;
}

}  // namespace boxsim
