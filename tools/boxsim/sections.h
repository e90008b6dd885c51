// Reassembly of PSI sections from the transport stream packets of one PID, as a demux does
// for a section filter. Used by the broadcast loader (PAT, PMT, SDT) and the section filters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ts.h"

namespace boxsim {

inline constexpr std::size_t kMaxSectionSize = 3 + 4095;

struct SectionAssembler {
  std::array<std::uint8_t, kMaxSectionSize> bytes{};
  std::size_t have = 0;
  std::size_t need = 0;
  bool collecting = false;
  int lastContinuity = -1;
};

using SectionSink = void (*)(void* context, std::span<const std::uint8_t> section);

void resetSectionAssembler(SectionAssembler& assembler);

// Takes one packet of the assembler's PID; every section it completes goes to `sink`.
// A gap in the continuity counters drops the section being collected.
void feedSectionPacket(SectionAssembler& assembler, const Packet& packet, SectionSink sink, void* context);

}  // namespace boxsim
