// Reading the fields of one TS packet (ISO/IEC 13818-1): header flags, PID, continuity counter,
// adaptation field, PCR, where the payload starts. Every read stays within the bytes held and
// gives 0, false or nothing past them. Used wherever a packet is looked into: the stream's own
// PSI work, the duration scan, the stand-in box, the tests and benchmarks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "psi/ts_packet.h"

namespace kv {

class TsReader {
 public:
  explicit TsReader(std::span<const std::uint8_t> packet) : packet_(packet) {}

  // The whole header is held (the fields below are 0 or false otherwise).
  bool ok() const { return packet_.size() >= kTsHeaderSize; }
  bool synced() const { return !packet_.empty() && packet_[0] == kTsSyncByte; }

  bool transportError() const { return (at(1) & 0x80) != 0; }
  bool unitStart() const { return (at(1) & 0x40) != 0; }
  std::uint16_t pid() const { return static_cast<std::uint16_t>((at(1) & 0x1F) << 8 | at(2)); }
  std::uint8_t scrambling() const { return static_cast<std::uint8_t>(at(3) >> 6); }
  // adaptation_field_control: 1 payload only, 2 adaptation field only, 3 both.
  std::uint8_t adaptationControl() const { return static_cast<std::uint8_t>(at(3) >> 4 & 0x03); }
  bool hasAdaptation() const { return (adaptationControl() & 0x02) != 0; }
  bool hasPayload() const { return (adaptationControl() & 0x01) != 0; }
  std::uint8_t continuityCounter() const { return at(3) & 0x0F; }

  // adaptation_field_length as the packet gives it; 0 without an adaptation field.
  std::uint8_t adaptationLength() const { return hasAdaptation() ? at(4) : 0; }
  bool discontinuity() const { return adaptationLength() > 0 && (at(5) & 0x80) != 0; }
  // The 42-bit PCR in 27 MHz ticks, when the adaptation field carries one.
  std::optional<std::uint64_t> pcr() const {
    constexpr std::size_t kPcrEnd = 12;
    if (adaptationLength() < 7 || (at(5) & 0x10) == 0 || packet_.size() < kPcrEnd) return std::nullopt;
    const std::uint64_t base = std::uint64_t{at(6)} << 25 | std::uint64_t{at(7)} << 17 | std::uint64_t{at(8)} << 9 |
                               std::uint64_t{at(9)} << 1 | std::uint64_t{at(10)} >> 7;
    const std::uint64_t extension = std::uint64_t{at(10) & 0x01u} << 8 | at(11);
    return base * 300 + extension;
  }
  // Where the payload starts: after the header and any adaptation field; the bytes held when
  // there is no payload or the adaptation field claims all of them or more.
  std::size_t payloadOffset() const {
    if (!ok() || !hasPayload()) return packet_.size();
    if (!hasAdaptation()) return kTsHeaderSize;
    return std::min(kTsHeaderSize + 1 + std::size_t{at(4)}, packet_.size());
  }

 private:
  std::uint8_t at(std::size_t offset) const { return offset < packet_.size() ? packet_[offset] : 0; }

  std::span<const std::uint8_t> packet_;
};

}  // namespace kv
