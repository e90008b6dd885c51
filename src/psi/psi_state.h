// PsiState: the state of the generated PSI and the 8192-byte PMT section buffer. The live
// session holds it and passes it to those that write it: the CA PMT reader (programNumber,
// pmtpid, pmtSectionLength), emitPatPacket (patCounter) and notePmtVersion (pmtVersion).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kv {

inline constexpr std::size_t kPmtSectionSize = 8192;

// Every field 0 at the start, the section buffer zeroed.
struct PsiState {
  std::uint16_t patCounter = 0;     // continuity counter of the next PAT packet (low 4 bits used)
  std::uint16_t patVersion = 0;     // version of the generated PAT; bumped at each zap's end
  std::uint16_t programNumber = 0;  // program_number of the tuned service
  std::uint16_t pmtpid = 0;         // PID of the tuned service's PMT
  std::uint16_t pmtVersion = 0;     // version_number of the last section noted
  std::uint16_t pcrPid = 0;         // PCR_PID of the last section read
  std::int32_t pmtSectionLength = 0;  // bytes in pmtSection; 0 when none for this service
  // The last PMT section read (table_id to CRC_32).
  std::array<std::uint8_t, kPmtSectionSize> pmtSection{};
};

}  // namespace kv
