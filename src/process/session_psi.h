// The PSI the live session puts into the ring: the PAT, the PMT (reordered, or rewritten for
// stable PIDs) and the one-service SDT, when they go in (after a zap, as streaming starts, at
// each lap and with `psiinterval`), and the read packets mapped to stable PIDs. Called by the
// live session's events and by the event loop around each source read.
#pragma once

#include <cstdint>

#include "process/live_session.h"
#include "service/demux_entry.h"

namespace kv {

// Generated packets go in through the ring's own write operations, so that the lap end and
// the overflow rule hold for them as for the source's data.
void writePatPacket(LiveSession& session);
// The kept PMT section on `entry`'s PID with its counter, or rewritten for stable PIDs.
void writePmtPackets(LiveSession& session, DemuxEntry& entry);
void writeSdtPackets(LiveSession& session);
// A PAT and, once the service's PMT has come, the PMT, then the SDT once its entry has come.
void writePsiPackets(LiveSession& session);
// A section of the broadcast's SDT: the tuned service's entry, when it is new, goes out at once
// while streaming. Returns whether a section was read (or the filter overflowed), so that
// another may follow.
bool readServiceTable(LiveSession& session, const DemuxEntry& entry);

// Just before each source read: at the start of a new lap of the ring, and with `psiinterval`
// once that long has passed, a PAT and the PMT go in first.
void lapStart(LiveSession& session);
// Right after each source read: with stable PIDs, the `count` packet bytes just read go to
// their output PIDs.
void remapReadPackets(const LiveSession& session, std::int32_t count);

}  // namespace kv
