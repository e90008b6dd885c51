/*
 * Holds the single process-wide PsiState and PMT section buffer, handed out by reference;
 * resetPsiState zeroes both together.
 */
#include "psi/psi_state.h"

#include <array>

namespace kv {
namespace {

PsiState gPsiState;
std::array<std::uint8_t, kPmtSectionSize> gPmtSection{};

}  // namespace

PsiState& psiState() { return gPsiState; }

std::span<std::uint8_t, kPmtSectionSize> pmtSection() { return gPmtSection; }

void resetPsiState() {
  gPsiState = PsiState{};
  gPmtSection.fill(0);
}

}  // namespace kv
