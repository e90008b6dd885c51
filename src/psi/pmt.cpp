/*
 * Splits one PMT section into TS packets on a given PID and records the section's version_number
 * in PsiState. packetizePmt advances the caller's continuity counter in place, so successive calls
 * continue one sequence. notePmtVersion only reads byte 5 and logs when the value differs from the
 * one stored.
 */
#include "psi/pmt.h"

#include <algorithm>

#include "config/config.h"
#include "config/log.h"
#include "psi/bytes.h"

namespace kv {

int packetizePmt(std::span<std::uint8_t> out, std::uint16_t pid, int& continuityCounter,
                 std::span<const std::uint8_t> section) {
  // The full 50-packet room is demanded up front, so no write in the loop can pass the end of out.
  if (out.size() < kPmtOutputRoom || section.empty()) return 0;
  out = out.first(kPmtOutputRoom);

  const std::size_t length = section.size();
  std::size_t written = 0;
  std::size_t position = 0;
  // One iteration fills one packet: header, a pointer_field in the first packet only, then as many
  // section bytes as fit. For example, with 4-byte headers a 300-byte section puts 183 bytes in
  // the first packet and 117 in the second, followed by 67 bytes of 0xFF.
  for (int packet = 0; position < length && packet < kMaxPmtPackets; ++packet) {
    const TsHeader header{.payloadUnitStart = packet == 0, .pid = pid, .continuityCounter = continuityCounter};
    written += static_cast<std::size_t>(makeTsHeader(out.subspan(written), header));
    // Steps modulo 16, so 15 wraps to 0.
    continuityCounter = static_cast<int>((static_cast<unsigned>(continuityCounter) + 1u) & 0x0Fu);
    if (packet == 0) {
      put8(out, written, 0x00);  // pointer_field
      written += 1;
    }
    // written % 188 is the position inside the current packet, so this is the room left in it.
    const std::size_t count = std::min(kTsPacketSize - written % kTsPacketSize, length - position);
    std::copy_n(section.begin() + static_cast<std::ptrdiff_t>(position), count,
                out.begin() + static_cast<std::ptrdiff_t>(written));
    written += count;
    position += count;
  }

  // The last packet is filled up.
  if (written % kTsPacketSize != 0) {
    const std::size_t end = written + (kTsPacketSize - written % kTsPacketSize);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(written),
              out.begin() + static_cast<std::ptrdiff_t>(end), 0xFF);
    written = end;
  }
  return static_cast<int>(written);
}

void notePmtVersion(std::span<const std::uint8_t> section, PsiState& psi) {
  if (section.size() <= 5) return;
  // version_number is bits 5-1 of byte 5; for example, 0xC3 gives 1.
  const std::uint16_t version = (get8(section, 5) >> 1) & 0x1F;
  if (version == psi.pmtVersion) return;
  psi.pmtVersion = version;
  if (config().logreadspeed > 0) logMessage("new pmt version = %d\n", version);
}

}  // namespace kv
