/*
 * Computes CRC-32/MPEG-2 one byte at a time from a 256-entry table that is built and checked at
 * compile time.
 */
#include "psi/crc32.h"

#include <array>

namespace kv {
namespace {

constexpr std::uint32_t kCrcPolynomial = 0x04C11DB7u;

constexpr std::array<std::uint32_t, 256> makeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    // Each table entry is the register you get by shifting byte i, placed in the top eight bits,
    // through eight polynomial steps.
    std::uint32_t value = i << 24;
    for (int bit = 0; bit < 8; ++bit) {
      value = (value & 0x80000000u) != 0 ? (value << 1) ^ kCrcPolynomial : value << 1;
    }
    table[i] = value;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = makeCrcTable();
static_assert(kCrcTable[1] == kCrcPolynomial);
static_assert(kCrcTable[255] == 0xB1F740B4u);

}  // namespace

std::uint32_t crc32Mpeg(std::span<const std::uint8_t> bytes) {
  std::uint32_t value = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) {
    // The register's top byte XORed with the input byte picks the entry, and the register's other
    // three bytes shift up by eight.
    std::uint32_t index = ((value >> 24) ^ b) & 0xFFu;
    value = kCrcTable[index] ^ (value << 8);
  }
  return value;
}

}  // namespace kv
