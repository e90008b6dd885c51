// Stream slots: at most `maxviewers` streams at once, counted across every process of the
// program without a count that could go stale. The file "slots" in the runtime folder holds
// one byte per slot; a process holds a slot by an open-file-description write lock on its byte while it
// streams, and the kernel drops the lock when the description closes or the process dies.
// Start-up takes one for a recording beside the live stream; the live process one per viewer.
#pragma once

#include <bitset>
#include <optional>

namespace kv {

inline constexpr int kMaxStreamSlots = 16;

struct StreamSlots {
  int fd = -1;  // the slot file, opened by this process: a description of its own
  // The slots this process holds. The kernel lets a description lock its own byte again, so
  // only this tells a slot held here from a free one.
  std::bitset<kMaxStreamSlots> held{};
};

// Opens the slot file in the runtime folder `folderFd` (creating it 0600 when missing). False,
// with a log line, when it cannot be had or is not a regular file of this process's user: the
// folder is this user's alone, but a file made before it was may still be anything.
bool openStreamSlots(StreamSlots& slots, int folderFd);
// Takes the lowest free of the first `slotCount` slots (at most kMaxStreamSlots); none when
// every one is held, here or by another process, or the file is not open. Being full is no
// fault and writes no line: the caller's refusal says it.
std::optional<int> takeStreamSlot(StreamSlots& slots, int slotCount);
void releaseStreamSlot(StreamSlots& slots, int index);
// Closes the file, which releases every slot this process holds.
void closeStreamSlots(StreamSlots& slots);

}  // namespace kv
