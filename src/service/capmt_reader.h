// The CA PMT reader: reads one message from the CA daemon socket when select finds it readable,
// and for a message that names a service prepares the zap: filters closed, the DVR device
// reopened and drained, the new demux entries made, st_waitafterzap with the after-zap delay.
// Called by the live stream sequence in every stream state.
#pragma once

#include <cstdint>
#include <optional>

#include "service/demux_entry.h"

namespace kv {

// The longest wait for the rest of one message once its first byte has come.
inline constexpr int kCaMessageWaitMs = 1000;
inline constexpr std::int32_t kFirstZapDelayUsec = 50;

void readCapmt();

// The demux entry a stream of the CA PMT message gets, by its stream type; none for types the
// stream does not carry. `pid` is the 13-bit PID.
std::optional<DemuxEntryType> entryTypeForStream(std::uint8_t streamType, std::uint16_t pid);

// Back to the start of a process: the next accepted message is the first zap (for tests).
void resetCapmtReader();

}  // namespace kv
