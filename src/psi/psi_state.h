// PsiState: the state of the generated PSI and the 8192-byte PMT section buffer.
// Written by the CA PMT reader (programNumber, pmtpid, pmtSectionLength), the live stream sequence
// (patCounter, patVersion, pmtVersion, pcrPid, the section) and notePmtVersion (pmtVersion).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kv {

inline constexpr std::size_t kPmtSectionSize = 8192;

struct PsiState {
  std::uint16_t patCounter = 0;     // continuity counter of the next PAT packet (low 4 bits used)
  std::uint16_t patVersion = 0;     // version of the generated PAT; bumped at each zap's end
  std::uint16_t programNumber = 0;  // program_number of the tuned service
  std::uint16_t pmtpid = 0;         // PID of the tuned service's PMT
  std::uint16_t pmtVersion = 0;     // version_number of the last section noted
  std::uint16_t pcrPid = 0;         // PCR_PID of the last section read
  std::int32_t pmtSectionLength = 0;  // bytes in pmtSection(); 0 when none for this service
};

PsiState& psiState();

// The last PMT section read (table_id to CRC_32). A static area: allocated with the program,
// never freed, so cleanup has nothing to release for it.
std::span<std::uint8_t, kPmtSectionSize> pmtSection();

// Back to the state at start: every field 0 and the section buffer zeroed (for tests).
void resetPsiState();

}  // namespace kv
