/*
 * Builds a CA PMT message from a service's stored PMT section. A bounded Writer collects the
 * payload first, then the message: three tag bytes, a length field in the chosen form, and the
 * payload. The payload keeps only CA descriptors, at both program and elementary stream level. Any
 * malformed section, overflow or misfitting length form gives a result of 0.
 */
#include "ca_message.h"

#include "ts.h"

namespace boxsim {

namespace {

constexpr std::size_t kMaxPayload = 4096;
constexpr std::uint8_t kCmdOkDescrambling = 1;
constexpr std::uint8_t kPmtPidDescriptor = 0x84;
constexpr std::uint8_t kCaDescriptor = 0x09;

// Appends bytes with a bound; the first write past the end sets the sticky error.
struct Writer {
  std::span<std::uint8_t> out;
  std::size_t length = 0;
  bool failed = false;
};

void put(Writer& writer, std::uint8_t byte) {
  // Once failed is set, later puts keep failing and length stops growing, so one check at the end
  // covers every write.
  if (writer.length >= writer.out.size()) {
    writer.failed = true;
    return;
  }
  writer.out[writer.length++] = byte;
}

void put16(Writer& writer, std::uint16_t value) {
  put(writer, static_cast<std::uint8_t>(value >> 8));
  put(writer, static_cast<std::uint8_t>(value & 0xFF));
}

// Copies the CA descriptors (tag 0x09) among `descriptors`; a descriptor that runs past
// the end stops the walk.
void putCaDescriptors(Writer& writer, std::span<const std::uint8_t> descriptors) {
  std::size_t at = 0;
  // Each descriptor is a tag, a length byte, then that many bytes. A CA descriptor with a length
  // byte of 4 copies 6 bytes and moves at forward by 6.
  while (at + 2 <= descriptors.size()) {
    std::size_t length = 2 + static_cast<std::size_t>(descriptors[at + 1]);
    if (at + length > descriptors.size()) return;
    if (descriptors[at] == kCaDescriptor)
      for (std::size_t i = 0; i < length; ++i) put(writer, descriptors[at + i]);
    at += length;
  }
}

std::size_t caDescriptorBytes(std::span<const std::uint8_t> descriptors) {
  std::array<std::uint8_t, kMaxPmtSize> scratch{};
  // Measures without output: the descriptors are written into scratch, and only the count is kept.
  Writer counter{scratch};
  putCaDescriptors(counter, descriptors);
  return counter.length;
}

}  // namespace

std::size_t buildCaPmt(const Service& service, const CaMessageStyle& style, std::span<std::uint8_t> out) {
  std::span<const std::uint8_t> pmt(service.pmtSection.data(), service.pmtLength);
  // Sections shorter than 16 bytes are rejected before fixed offsets up to 11 are read.
  if (pmt.size() < 16) return 0;
  // The trailing four bytes (the section's CRC) are left out of every walk.
  std::size_t end = pmt.size() - 4;
  std::size_t programInfoLength = getU16(pmt, 10) & 0x0FFF;
  if (12 + programInfoLength > end) return 0;
  std::span<const std::uint8_t> programInfo = pmt.subspan(12, programInfoLength);

  std::array<std::uint8_t, kMaxPayload> payloadBytes{};
  Writer payload{payloadBytes};
  put(payload, style.listManagement);
  put16(payload, service.programNumber);
  // Byte 5 carries the section's version (pmt-version reads it from bits 1 to 5) and is copied
  // unchanged.
  put(payload, pmt[5]);
  // The length counts 1 byte for the command, 4 for the PID descriptor (tag, length 2, two PID
  // bytes), and the CA descriptors. One 6-byte CA descriptor gives 11.
  std::size_t infoLength = 1 + 4 + caDescriptorBytes(programInfo);
  put16(payload, static_cast<std::uint16_t>((pmt[10] & 0xF0) << 8 | infoLength));
  put(payload, kCmdOkDescrambling);
  put(payload, kPmtPidDescriptor);
  put(payload, 2);
  put16(payload, service.pmtPid);
  putCaDescriptors(payload, programInfo);

  std::size_t at = 12 + programInfoLength;
  // Each elementary stream entry is 5 bytes: stream type, two PID bytes, and two info-length bytes
  // whose low 12 bits count the descriptors that follow.
  while (at + 5 <= end) {
    std::size_t esInfoLength = getU16(pmt, at + 3) & 0x0FFF;
    if (at + 5 + esInfoLength > end) return 0;
    std::span<const std::uint8_t> esInfo = pmt.subspan(at + 5, esInfoLength);
    std::size_t caBytes = caDescriptorBytes(esInfo);
    put(payload, pmt[at]);
    put(payload, pmt[at + 1]);
    put(payload, pmt[at + 2]);
    // A stream without CA descriptors gets info length 0 and no command byte. A stream with them
    // gets the command byte plus those bytes.
    std::size_t entryInfoLength = caBytes == 0 ? 0 : 1 + caBytes;
    put16(payload, static_cast<std::uint16_t>((pmt[at + 3] & 0xF0) << 8 | entryInfoLength));
    if (caBytes > 0) {
      put(payload, kCmdOkDescrambling);
      putCaDescriptors(payload, esInfo);
    }
    at += 5 + esInfoLength;
  }
  if (payload.failed) return 0;

  Writer message{out};
  put(message, 0x9F);
  put(message, 0x80);
  put(message, 0x32);
  CaLengthForm form = style.lengthForm;
  // The shortest form is chosen from the payload size: 100 bytes gives 64, 200 gives 81 C8, and
  // 300 gives 82 01 2C.
  if (form == CaLengthForm::shortest)
    form = payload.length <= 127 ? CaLengthForm::shortForm : payload.length <= 255 ? CaLengthForm::oneByte : CaLengthForm::twoBytes;
  if (form == CaLengthForm::shortForm) {
    // An explicit form that cannot hold the length gives 0. For example, short form with a
    // 128-byte payload.
    if (payload.length > 127) return 0;
    put(message, static_cast<std::uint8_t>(payload.length));
  } else if (form == CaLengthForm::oneByte) {
    if (payload.length > 255) return 0;
    put(message, 0x81);
    put(message, static_cast<std::uint8_t>(payload.length));
  } else {
    put(message, 0x82);
    put16(message, static_cast<std::uint16_t>(payload.length));
  }
  for (std::size_t i = 0; i < payload.length; ++i) put(message, payloadBytes[i]);
  return message.failed ? 0 : message.length;
}

}  // namespace boxsim
