// CRC-32/MPEG-2 (polynomial 0x04C11DB7, MSB first, initial 0xFFFFFFFF, no reflection, no final
// XOR). Used by the PAT builder and the PMT reordering (psi), and by tests.
#pragma once

#include <cstdint>
#include <span>

namespace kv {

// 0xFFFFFFFF for no bytes; 0x0376E6E7 for "123456789"; 0 over a whole section with its CRC_32.
std::uint32_t crc32Mpeg(std::span<const std::uint8_t> bytes);

}  // namespace kv
