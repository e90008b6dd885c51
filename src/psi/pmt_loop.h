// The elementary stream loop of a PMT section read into entries {stream_type, PID, descriptors},
// and the walk of a descriptor loop. Pure readers of broadcast bytes, used by the audio preference,
// stable PIDs and the stream classification.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "psi/bytes.h"

namespace kv {

inline constexpr std::size_t kPmtEntryFixedBytes = 5;  // stream_type, PID, ES_info_length
inline constexpr std::size_t kSectionCrcBytes = 4;

struct PmtEntry {
  std::size_t offset = 0;  // of its stream_type byte, from the section's first byte
  std::size_t size = 0;    // 5 + ES_info_length, as the entry declares it
  std::uint8_t streamType = 0;
  std::uint16_t pid = 0;  // 13 bits
  // Its descriptors, cut where the CRC_32 starts.
  std::span<const std::uint8_t> descriptors;
  // False when it runs into the CRC_32; only the last entry can.
  bool complete = false;
};

// A cursor over the loop, from the end of the program descriptors (12 + program_info_length) to
// the CRC_32. An entry is read when it starts before the CRC_32, its five fixed bytes even when
// they reach into it, so that what runs into the CRC is seen and not silently dropped.
class PmtLoop {
 public:
  explicit PmtLoop(std::span<const std::uint8_t> section);

  // The next entry; false after the last.
  bool next(PmtEntry& entry);
  // Where the loop starts: everything before it is header and program descriptors (not more
  // than the section; the whole section when it has no program_info_length).
  std::size_t start() const { return start_; }

 private:
  std::span<const std::uint8_t> section_;
  std::size_t start_;
  std::size_t crcStart_;
  std::size_t offset_;
};

struct Descriptor {
  std::uint8_t tag = 0;
  // Its data as far as the loop holds it: a length past the loop's end gives the rest.
  std::span<const std::uint8_t> data;
};

// The next descriptor of a descriptor loop; false when fewer than its tag and length bytes are
// left. A descriptor whose length runs past the loop is the last one.
bool nextDescriptor(ByteReader& loop, Descriptor& descriptor);

// Whether the loop holds a descriptor with this tag.
bool hasDescriptor(std::span<const std::uint8_t> descriptors, std::uint8_t tag);

}  // namespace kv
