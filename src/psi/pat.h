// The generated Program Association Table: one program, transport_stream_id 1105.
// Used by the live stream sequence (four packets after a zap, one at st_startstreaming, one per lap).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "psi/psi_state.h"

namespace kv {

inline constexpr int kPatTransportStreamId = 1105;
inline constexpr std::size_t kPatSectionSize = 16;

// Writes the 16-byte PAT section (with its CRC_32) at out and returns 16; version byte is
// (2 * version + 1) & 0xFF. Writes nothing and returns 0 if out is shorter than 16.
int makePatSection(std::span<std::uint8_t> out, int transportStreamId, int version,
                   int programNumber, int pmtPid);

// Writes one 188-byte PAT packet (PID 0, start flag, counter & 0x0F, pointer_field 0, the section
// with transport_stream_id 1105 and the low 8 bits of version, 0xFF fill) and returns 188.
// Writes nothing and returns 0 if out is shorter than 188.
int makePatPacket(std::span<std::uint8_t> out, int counter, int version, int programNumber,
                  int pmtPid);

// How every PAT goes out: one PAT packet at out from the session's patCounter, patVersion,
// programNumber and pmtpid (the stable ones with `stablePids`), then patCounter + 1. Returns
// 188 (0, and no counter step, if out is shorter than a packet).
int emitPatPacket(std::span<std::uint8_t> out, PsiState& psi, bool stablePids);

}  // namespace kv
