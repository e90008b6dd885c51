/*
 * Builds the generated single-program PAT in three layers. makePatSection lays out the 16 fixed
 * bytes and appends their CRC_32. makePatPacket wraps that section in one TS packet on PID 0
 * behind a pointer_field. emitPatPacket feeds it from the session's PsiState, or from the stable
 * program number and PMT PID, and steps patCounter.
 */
#include "psi/pat.h"

#include <algorithm>

#include "psi/bytes.h"
#include "psi/crc32.h"
#include "psi/stable_pids.h"
#include "psi/ts_packet.h"

namespace kv {

int makePatSection(std::span<std::uint8_t> out, int transportStreamId, int version,
                   int programNumber, int pmtPid) {
  if (out.size() < kPatSectionSize) return 0;
  std::span<std::uint8_t> section = out.first(kPatSectionSize);
  put8(section, 0, 0x00);  // table_id: program_association_section
  put8(section, 1, 0xB0);  // section_syntax_indicator 1, '0', reserved '11', length bits 11-8
  put8(section, 2, 0x0D);  // section_length 13
  put16(section, 3, static_cast<std::uint16_t>(transportStreamId));
  // Byte 5 carries version_number in bits 5-1 and current_next_indicator 1 in bit 0; for example,
  // version 3 gives 0x07.
  put8(section, 5, static_cast<std::uint8_t>((2 * version + 1) & 0xFF));
  put8(section, 6, 0x00);  // section_number
  put8(section, 7, 0x00);  // last_section_number
  put16(section, 8, static_cast<std::uint16_t>(programNumber));
  // Three bits set to 1, then the PID's bits 12-8; the low byte follows.
  put8(section, 10, static_cast<std::uint8_t>(0xE0 | (pmtPid >> 8)));
  put8(section, 11, static_cast<std::uint8_t>(pmtPid & 0xFF));
  // The CRC over the first 12 bytes goes into bytes 12-15, so a CRC over all 16 bytes yields 0.
  put32(section, 12, crc32Mpeg(section.first(12)));
  return static_cast<int>(kPatSectionSize);
}

int makePatPacket(std::span<std::uint8_t> out, int counter, int version, int programNumber,
                  int pmtPid) {
  if (out.size() < kTsPacketSize) return 0;
  std::span<std::uint8_t> packet = out.first(kTsPacketSize);
  // The header's returned length places the pointer_field, so the section follows the header
  // whatever its size.
  std::size_t written = static_cast<std::size_t>(
      makeTsHeader(packet, {.payloadUnitStart = true, .pid = 0, .continuityCounter = counter}));
  put8(packet, written, 0x00);  // pointer_field
  written += 1;
  written += static_cast<std::size_t>(makePatSection(
      packet.subspan(written), kPatTransportStreamId, version & 0xFF, programNumber, pmtPid));
  // Every byte after the section, to the end of the 188, is stuffing 0xFF.
  std::fill(packet.begin() + static_cast<std::ptrdiff_t>(written), packet.end(), 0xFF);
  return static_cast<int>(kTsPacketSize);
}

int emitPatPacket(std::span<std::uint8_t> out, PsiState& psi, bool stablePids) {
  int written = makePatPacket(out, psi.patCounter, psi.patVersion,
                              stablePids ? kStableProgramNumber : psi.programNumber,
                              stablePids ? kStablePmtPid : psi.pmtpid);
  // The counter steps only when a packet was actually written, so a short buffer does not skip a
  // counter value.
  if (written > 0) psi.patCounter = static_cast<std::uint16_t>(psi.patCounter + 1);
  return written;
}

}  // namespace kv
