// The CA PMT reader: takes what the CA daemon sent without blocking, one read per pass of the
// loop, into the framer that assembles whole messages across reads; a message that names a
// service prepares the zap: filters closed, the DVR device reopened and drained, the new demux
// entries made, st_waitafterzap with the after-zap delay. Called by the live stream sequence in
// every stream state when select finds the socket readable.
#pragma once

#include <cstdint>
#include <optional>

#include "service/demux_entry.h"

namespace kv {

inline constexpr std::int32_t kFirstZapDelayUsec = 50;

// The daemon closing the connection, or a read error, ends the stream with a line saying so.
void readCapmt();

// The demux entry a stream of the CA PMT message gets, by its stream type; none for types the
// stream does not carry. `pid` is the 13-bit PID.
std::optional<DemuxEntryType> entryTypeForStream(std::uint8_t streamType, std::uint16_t pid);

// Back to the start of a process: the next accepted message is the first zap and nothing is
// held of a message (for tests).
void resetCapmtReader();

}  // namespace kv
