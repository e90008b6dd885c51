/*
 * Finds the tuned service in the broadcast's actual-TS SDT and rebuilds a one-service SDT from it.
 * findSdtService checks table, length and CRC, then copies the matching loop entry into a
 * ServiceEntry. takeSdtSection keeps that entry in SdtState and steps the version when it changes,
 * and forgetSdtService drops it at a zap. emitSdtPackets rebuilds the section with makeSdtSection
 * and packetises it through packetizePmt on PID 0x11, using SdtState's own continuity counter.
 * serviceNames reads the service_descriptor back out of the stored bytes.
 */
#include "psi/sdt.h"

#include <algorithm>

#include "psi/bytes.h"
#include "psi/crc32.h"
#include "psi/pat.h"
#include "psi/pmt.h"

namespace kv {
namespace {

constexpr std::size_t kSectionHeader = 11;  // table_id to reserved_future_use after original_network_id
constexpr std::size_t kCrcSize = 4;
constexpr std::uint8_t kServiceDescriptorTag = 0x48;

}  // namespace

bool ServiceEntry::operator==(const ServiceEntry& other) const {
  // Only the first length bytes are compared, so leftover bytes past a shorter entry's end never
  // make two equal entries differ.
  return originalNetworkId == other.originalNetworkId && length == other.length &&
         std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length), other.bytes.begin());
}

SdtOutcome findSdtService(std::span<const std::uint8_t> section, std::uint16_t serviceId, ServiceEntry& entry) {
  ByteReader header(section);
  const std::uint8_t tableId = header.u8();
  const std::size_t sectionLength = header.u16() & 0x0FFF;
  if (!header.ok() || tableId != kSdtActualTableId) return SdtOutcome::notActual;
  // The declared section, sectionLength + 3 bytes, must fit in what was delivered and in 1024
  // bytes, and be long enough for 11 header bytes plus the CRC; for example, section_length 14
  // gives 17, which is at least 15.
  if (sectionLength + 3 > section.size() || sectionLength + 3 > kSdtSectionMax ||
      sectionLength + 3 < kSectionHeader + kCrcSize) {
    return SdtOutcome::malformed;
  }
  const std::span<const std::uint8_t> whole = section.first(sectionLength + 3);
  // A CRC run over the whole section, its CRC_32 field included, yields 0 only when the bytes are
  // intact.
  if (crc32Mpeg(whole) != 0) return SdtOutcome::malformed;
  // This reader covers byte 3 up to the CRC: the rest of the header, then the service loop.
  ByteReader reader(whole.subspan(3, sectionLength - kCrcSize));
  reader.u16();  // transport_stream_id
  // current_next_indicator is bit 0 of the version byte.
  const bool current = (reader.u8() & 0x01) != 0;
  reader.skip(2);  // section_number, last_section_number
  const std::uint16_t originalNetworkId = reader.u16();
  reader.u8();
  if (!current) return SdtOutcome::notActual;
  while (reader.ok() && !reader.atEnd()) {
    const std::uint16_t id = reader.u16();
    const std::uint8_t flags = reader.u8();
    const std::uint16_t loopField = reader.u16();
    // Each service entry is 5 fixed bytes followed by descriptors_loop_length bytes, which is the
    // low 12 bits of loopField.
    const std::span<const std::uint8_t> descriptors = reader.bytes(loopField & 0x0FFF);
    // An entry that runs past the section ends the walk, and the final ok() test then reports the
    // section as malformed.
    if (!reader.ok()) break;
    if (id != serviceId) continue;
    entry.originalNetworkId = originalNetworkId;
    // The flags byte and the two-byte loop-length field are kept as broadcast, so makeSdtSection
    // can copy them back verbatim after the service_id.
    entry.bytes[0] = flags;
    entry.bytes[1] = static_cast<std::uint8_t>(loopField >> 8);
    entry.bytes[2] = static_cast<std::uint8_t>(loopField & 0xFF);
    std::copy(descriptors.begin(), descriptors.end(), entry.bytes.begin() + 3);
    entry.length = 3 + descriptors.size();
    return SdtOutcome::found;
  }
  return reader.ok() ? SdtOutcome::absent : SdtOutcome::malformed;
}

std::size_t makeSdtSection(std::span<std::uint8_t> out, std::uint16_t transportStreamId, int version,
                           std::uint16_t serviceId, const ServiceEntry& entry) {
  // The length is the 11 header bytes, a 2-byte service_id, the stored entry and a 4-byte CRC; for
  // example, an entry of 3 + 20 descriptor bytes gives 40.
  const std::size_t length = kSectionHeader + 2 + entry.length + kCrcSize;
  if (out.size() < length || length > kSdtSectionMax) return 0;
  const std::span<std::uint8_t> section = out.first(length);
  put8(section, 0, kSdtActualTableId);
  // section_syntax_indicator 1, reserved_future_use 1, reserved 11, then the length's high bits
  put16(section, 1, static_cast<std::uint16_t>(0xF000 | (length - 3)));
  put16(section, 3, transportStreamId);
  // 0xC1 sets the two reserved bits and current_next_indicator; for example, version 5 gives 0xCB.
  put8(section, 5, static_cast<std::uint8_t>(0xC1 | ((version & 0x1F) << 1)));  // reserved, version, current
  put8(section, 6, 0x00);  // section_number
  put8(section, 7, 0x00);  // last_section_number
  put16(section, 8, entry.originalNetworkId);
  put8(section, 10, 0xFF);  // reserved_future_use
  put16(section, 11, serviceId);
  std::copy_n(entry.bytes.begin(), entry.length, section.begin() + 13);
  // The CRC over everything before it goes last, so the section checks to 0.
  put32(section, length - kCrcSize, crc32Mpeg(section.first(length - kCrcSize)));
  return length;
}

ServiceNames serviceNames(const ServiceEntry& entry) {
  ByteReader reader(std::span<const std::uint8_t>{entry.bytes.data(), entry.length});
  // Skips the flags and loop-length bytes to reach the descriptors.
  reader.skip(3);
  while (reader.ok() && !reader.atEnd()) {
    const std::uint8_t tag = reader.u8();
    ByteReader descriptor = reader.sub(reader.u8());
    // Descriptors with another tag are passed over, and a failed outer reader ends the loop.
    if (!reader.ok() || tag != kServiceDescriptorTag) continue;
    descriptor.u8();  // service_type
    ServiceNames names;
    // The service_descriptor body is service_type, then the provider's length and bytes, then the
    // name's length and bytes.
    names.provider = descriptor.bytes(descriptor.u8());
    names.name = descriptor.bytes(descriptor.u8());
    // If those inner lengths overrun the descriptor, the search continues with later descriptors
    // instead of returning partial names.
    if (descriptor.ok()) return names;
  }
  return {};
}

void forgetSdtService(SdtState& sdt) {
  sdt.haveEntry = false;
  // The version steps now, while nothing is held, so the next service's first SDT carries a new
  // version; 31 wraps to 0.
  sdt.version = static_cast<std::uint16_t>((sdt.version + 1) & 0x1F);
}

bool takeSdtSection(SdtState& sdt, std::span<const std::uint8_t> section, std::uint16_t serviceId) {
  ServiceEntry found;
  if (findSdtService(section, serviceId, found) != SdtOutcome::found) return false;
  // An unchanged repeat of the held entry changes nothing and returns false, so the version stays
  // put.
  if (sdt.haveEntry && found == sdt.entry) return false;
  // The first entry after a zap keeps the version forgetSdtService already set; only a change to
  // an entry already held steps it.
  if (sdt.haveEntry) sdt.version = static_cast<std::uint16_t>((sdt.version + 1) & 0x1F);
  sdt.entry = found;
  sdt.haveEntry = true;
  return true;
}

int emitSdtPackets(SdtState& sdt, std::span<std::uint8_t> out, std::uint16_t serviceId) {
  if (!sdt.haveEntry) return 0;
  // The section is rebuilt on the stack from the stored entry on every emission.
  std::array<std::uint8_t, kSdtSectionMax> section{};
  const std::size_t length = makeSdtSection(section, static_cast<std::uint16_t>(kPatTransportStreamId), sdt.version, serviceId, sdt.entry);
  if (length == 0) return 0;
  // This reuses the PMT packetiser, so out needs kPmtOutputRoom bytes and sdt.continuityCounter is
  // advanced in place.
  return packetizePmt(out, kSdtPid, sdt.continuityCounter, std::span<const std::uint8_t>{section.data(), length});
}

}  // namespace kv
