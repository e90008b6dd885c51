#include "psi/pmt.h"

#include <algorithm>
#include <cstring>

#include "config/config.h"
#include "config/log.h"
#include "psi/audio_preference.h"
#include "psi/bytes.h"
#include "psi/psi_state.h"

namespace kv {

int packetizePmt(std::span<std::uint8_t> out, std::uint16_t pid, int& continuityCounter,
                 std::span<std::uint8_t> section) {
  if (out.size() < kPmtOutputRoom || section.empty()) return 0;
  out = out.first(kPmtOutputRoom);

  // 1. Version (a section too short to have byte 5 has none to note).
  if (section.size() > 5) {
    const std::uint16_t version = (get8(section, 5) >> 1) & 0x1F;
    PsiState& state = psiState();
    if (version != state.pmtVersion) {
      state.pmtVersion = version;
      if (config().logreadspeed > 0) logMessage("new pmt version = %d\n", version);
    }
  }

  // 2. Audio order; the length stays.
  if (config().useaudiopriority > 0) reorderAudio(section);

  // 3. Packets.
  const std::size_t length = section.size();
  std::size_t written = 0;
  std::size_t position = 0;
  for (int packet = 0; position < length && packet < kMaxPmtPackets; ++packet) {
    written += static_cast<std::size_t>(makeTsHeader(out.subspan(written), packet == 0 ? 1 : 0,
                                                     pid, 0, 1, continuityCounter));
    continuityCounter = static_cast<int>((static_cast<unsigned>(continuityCounter) + 1u) & 0x0Fu);
    if (packet == 0) {
      put8(out, written, 0x00);  // pointer_field
      written += 1;
    }
    const std::size_t count =
        std::min(kTsPacketSize - written % kTsPacketSize, length - position);
    std::memcpy(out.data() + written, section.data() + position, count);
    written += count;
    position += count;
  }

  // 4. Fill up the last packet.
  if (written % kTsPacketSize != 0) {
    const std::size_t end = written + (kTsPacketSize - written % kTsPacketSize);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(written),
              out.begin() + static_cast<std::ptrdiff_t>(end), 0xFF);
    written = end;
  }
  return static_cast<int>(written);
}

}  // namespace kv
