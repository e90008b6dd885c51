/*
 * Rebuilds PSI sections from one PID's packets. feedSectionPacket checks the continuity counter
 * and the pointer field. appendSectionBytes copies bytes into the assembler's buffer until the
 * length given by the three-byte header is reached, then hands the whole section to the sink. The
 * assembler keeps the partial section, the collecting flag and the last counter between packets,
 * and one packet can finish one section and hold further sections.
 */
#include "sections.h"

#include <algorithm>
#include <cstring>

namespace boxsim {

namespace {

// Adds bytes of the section being collected; returns how many it took. A completed
// section is handed to the sink and ends the collection.
std::size_t appendSectionBytes(SectionAssembler& assembler, std::span<const std::uint8_t> data, SectionSink sink,
                               void* context) {
  // The first three bytes must be in hand first, since `need` comes from the 12-bit section_length
  // in bytes 1–2.
  std::size_t used = 0;
  if (assembler.have < 3) {
    std::size_t take = std::min<std::size_t>(3 - assembler.have, data.size());
    std::memcpy(assembler.bytes.data() + assembler.have, data.data(), take);
    assembler.have += take;
    used = take;
    if (assembler.have < 3) return used;
    // Example: bytes 1–2 of 0xB0 0x11 give length 0x011 = 17, so need = 20. At most 4095 + 3,
    // which matches kMaxSectionSize.
    std::size_t sectionLength = static_cast<std::size_t>(assembler.bytes[1] & 0x0F) << 8 | assembler.bytes[2];
    assembler.need = 3 + sectionLength;
  }
  std::size_t take = std::min(assembler.need - assembler.have, data.size() - used);
  std::memcpy(assembler.bytes.data() + assembler.have, data.data() + used, take);
  assembler.have += take;
  used += take;
  if (assembler.have == assembler.need) {
    assembler.collecting = false;
    sink(context, std::span<const std::uint8_t>(assembler.bytes.data(), assembler.need));
  }
  return used;
}

}  // namespace

void resetSectionAssembler(SectionAssembler& assembler) {
  assembler.have = 0;
  assembler.need = 0;
  assembler.collecting = false;
  assembler.lastContinuity = -1;
}

void feedSectionPacket(SectionAssembler& assembler, const Packet& packet, SectionSink sink, void* context) {
  const kv::TsReader fields{packet};
  if (fields.transportError() || !fields.hasPayload()) return;
  int counter = fields.continuityCounter();
  if (assembler.lastContinuity >= 0) {
    // The same counter twice marks a repeated packet, which is ignored whole.
    if (counter == assembler.lastContinuity) return;
    // Example: after 15 the expected counter is 0. A gap drops only the section in progress; a
    // unit start in this packet can still begin new ones.
    if (counter != ((assembler.lastContinuity + 1) & 0x0F)) assembler.collecting = false;
  }
  assembler.lastContinuity = counter;

  std::size_t offset = fields.payloadOffset();
  // The adaptation field fills the whole packet, so there is no payload byte.
  if (offset >= kPacketSize) return;
  std::span<const std::uint8_t> bytes(packet);
  if (!fields.unitStart()) {
    if (assembler.collecting) appendSectionBytes(assembler, bytes.subspan(offset), sink, context);
    return;
  }
  std::size_t pointer = bytes[offset];
  ++offset;
  // A pointer field reaching past the packet cannot be followed, so the partial section is
  // abandoned.
  if (offset + pointer > kPacketSize) {
    assembler.collecting = false;
    return;
  }
  // Bytes before the pointer target finish the section from earlier packets. Either way,
  // collecting ends here.
  if (assembler.collecting) appendSectionBytes(assembler, bytes.subspan(offset, pointer), sink, context);
  assembler.collecting = false;
  offset += pointer;
  // 0xFF as a table_id is stuffing, ending the sections in this packet. Each pass starts a fresh
  // section at `offset`.
  while (offset < kPacketSize && bytes[offset] != 0xFF) {
    assembler.collecting = true;
    assembler.have = 0;
    assembler.need = 0;
    offset += appendSectionBytes(assembler, bytes.subspan(offset), sink, context);
    // The section did not finish in this packet, so it goes on in the next packet of the PID.
    if (assembler.collecting) break;
  }
}

}  // namespace boxsim
