// The PMT repacketiser: a whole PMT section into TS packets on the PMT's PID, and the note of
// the section's version in the session's PsiState. Called by the live stream sequence (st_waitforpmt and each
// lap of the ring). It takes the PID and the PMT demux entry's continuity counter, never the entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "psi/psi_state.h"
#include "psi/ts_packet.h"

namespace kv {

inline constexpr int kMaxPmtPackets = 50;
inline constexpr std::size_t kPmtOutputRoom = kMaxPmtPackets * kTsPacketSize;  // 9400 bytes

// Writes 1 + size / 184 packets (at most 50) of the section at out: pointer_field 0 in the
// first, 0xFF after the section's last byte. continuityCounter gives the first packet's counter
// and is advanced by one per packet, modulo 16. Returns the bytes written, a multiple of 188.
// Does nothing and returns 0 when out has less than kPmtOutputRoom bytes or the section is empty.
int packetizePmt(std::span<std::uint8_t> out, std::uint16_t pid, int& continuityCounter,
                 std::span<const std::uint8_t> section);

// Takes the section's version_number into pmtVersion, logging "new pmt version = %d\n" when it
// changed and logreadspeed > 0. A section too short to have byte 5 has none to note.
void notePmtVersion(std::span<const std::uint8_t> section, PsiState& psi);

}  // namespace kv
