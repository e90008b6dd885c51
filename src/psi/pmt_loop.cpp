/*
 * Reads a PMT section's elementary stream loop and its descriptor loops in place, without copying.
 * PmtLoop fixes where the loop and the CRC start when it is built, and each next() advances
 * offset_ by the entry's declared size. nextDescriptor consumes tag, length and data from a
 * ByteReader, and hasDescriptor drives it until the loop runs out.
 */
#include "psi/pmt_loop.h"

#include <algorithm>

namespace kv {
namespace {

constexpr std::size_t kProgramInfoLengthOffset = 10;
constexpr std::size_t kPmtFixedBytes = 12;  // table_id to program_info_length
constexpr std::uint16_t kPidMask = 0x1FFF;
constexpr std::uint16_t kLengthMask = 0x0FFF;

std::size_t loopStart(std::span<const std::uint8_t> section) {
  // A section too short for its fixed header puts the start at its end, so next() finds no entry.
  if (section.size() < kPmtFixedBytes) return section.size();
  const std::size_t programInfoLength = get16(section, kProgramInfoLengthOffset) & kLengthMask;
  // Clamped so a program_info_length past the section cannot place the cursor beyond it; for
  // example, 0x20 on a 40-byte section gives 40, not 44.
  return std::min(kPmtFixedBytes + programInfoLength, section.size());
}

}  // namespace

PmtLoop::PmtLoop(std::span<const std::uint8_t> section)
    : section_(section),
      start_(loopStart(section)),
      crcStart_(section.size() >= kSectionCrcBytes ? section.size() - kSectionCrcBytes : 0),
      offset_(start_) {}

bool PmtLoop::next(PmtEntry& entry) {
  // The cursor stops once an entry would start at or after the CRC_32.
  if (offset_ >= crcStart_) return false;
  // offset_ < size - 4: the five fixed bytes are inside the section.
  ByteReader fixed(section_.subspan(offset_, kPmtEntryFixedBytes));
  entry.offset = offset_;
  entry.streamType = fixed.u8();
  entry.pid = fixed.u16() & kPidMask;
  entry.size = kPmtEntryFixedBytes + (fixed.u16() & kLengthMask);
  const std::size_t descriptorsStart = offset_ + kPmtEntryFixedBytes;
  // Descriptors stop where the CRC starts even when the declared length runs past it; an entry
  // whose fixed bytes already reach the CRC gets an empty span.
  const std::size_t descriptorsEnd = std::min(offset_ + entry.size, crcStart_);
  entry.descriptors = descriptorsStart < descriptorsEnd
                          ? section_.subspan(descriptorsStart, descriptorsEnd - descriptorsStart)
                          : std::span<const std::uint8_t>{};
  // complete lets callers reject an entry that was cut, rather than trusting its truncated
  // descriptors.
  entry.complete = offset_ + entry.size <= crcStart_;
  offset_ += entry.size;
  return true;
}

bool nextDescriptor(ByteReader& loop, Descriptor& descriptor) {
  if (!loop.ok() || loop.remaining() < 2) return false;
  descriptor.tag = loop.u8();
  const std::size_t length = loop.u8();
  // A length beyond what is left takes only the rest and leaves the reader empty, so the next call
  // returns false.
  descriptor.data = loop.bytes(std::min(length, loop.remaining()));
  return true;
}

bool hasDescriptor(std::span<const std::uint8_t> descriptors, std::uint8_t tag) {
  ByteReader loop(descriptors);
  Descriptor descriptor;
  while (nextDescriptor(loop, descriptor)) {
    if (descriptor.tag == tag) return true;
  }
  return false;
}

}  // namespace kv
