// Stream slots: at most `maxviewers` streams at once, counted across every process of the
// program without a count that could go stale. The file "slots" in the runtime folder holds
// one byte per slot; a process holds a slot by an open-file-description write lock on its byte
// while it streams, and the kernel drops the lock when the description closes or the process
// dies. Start-up takes one for a recording beside the live stream; the live process one per
// viewer. A recording also keeps its slot's record in the file (mapped shared): who holds it and
// when its client last took a byte, so that a request finding every slot taken can have the
// longest idle recording give its slot up.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>

#include "process/handover.h"

namespace kv {

inline constexpr int kMaxStreamSlots = 16;
// A recording whose client has taken no byte for this long gives its slot up to a request
// that finds every slot taken; one taking bytes never does.
inline constexpr std::chrono::seconds kIdleHolderLimit{5};

struct StreamSlots {
  int fd = -1;  // the slot file, opened by this process: a description of its own
  // The slots this process holds. The kernel lets a description lock its own byte again, so
  // only this tells a slot held here from a free one.
  std::bitset<kMaxStreamSlots> held{};
  // The holders' records, the file mapped shared; nullptr when it could not be mapped (the
  // slots then count as ever, and no holder gives one up).
  std::uint32_t* records = nullptr;
  // The slot whose record this process keeps (a recording), -1 none; and the time last stored.
  int recorded = -1;
  std::uint32_t lastTakenStored = 0;
};

// Opens the slot file in the runtime folder `folderFd` (creating it 0600 when missing). False,
// with a log line, when it cannot be had or is not a regular file of this process's user: the
// folder is this user's alone, but a file made before it was may still be anything.
bool openStreamSlots(StreamSlots& slots, int folderFd);
// Takes the lowest free of the first `slotCount` slots (at most kMaxStreamSlots); none when
// every one is held, here or by another process, or the file is not open. Being full is no
// fault and writes no line: the caller's refusal says it.
std::optional<int> takeStreamSlot(StreamSlots& slots, int slotCount);
// When every slot is held: the recording whose client has taken no byte for longest, if for at
// least kIdleHolderLimit, is told to stop (with a line), and waited for until it has gone, by
// `deadline`; its slot is then free. False when no holder is that idle, or the time runs out.
bool endIdlestHolder(StreamSlots& slots, int slotCount, std::chrono::steady_clock::time_point deadline);
void releaseStreamSlot(StreamSlots& slots, int index);
// Closes the file, which releases every slot this process holds.
void closeStreamSlots(StreamSlots& slots);

// A recording: its slot `index` is recorded as this instance's, its client taking bytes now.
void recordSlotHolder(StreamSlots& slots, int index, const InstanceAge& holder);
// The recording's client has taken a byte (or has none waiting): stored when the time has moved.
void noteClientTook(StreamSlots& slots);

}  // namespace kv
