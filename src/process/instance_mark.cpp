#include "process/instance_mark.h"

#include <atomic>

namespace kv {
namespace {

// The mode argument while it carries a mark, for the signal handler.
char* volatile markedArgument = nullptr;

void setMark(char* modeArgument, char mark) {
  markedArgument = modeArgument;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  modeArgument[0] = mark;
}

}  // namespace

void markHolder(char* modeArgument) { setMark(modeArgument, kHolderMark); }

void markHandingOff(char* modeArgument) { setMark(modeArgument, kHandingOffMark); }

void dropHolderMark() {
  char* argument = markedArgument;
  if (argument != nullptr) argument[0] = '-';
}

}  // namespace kv
