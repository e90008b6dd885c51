// The live session's PSI in and out: the section filters read out (PMT and SDT), and what goes
// into the ring: the PAT, the PMT (reordered, or rewritten for stable PIDs) and the one-service
// SDT, after a zap, as streaming starts, at each lap and with `psiinterval`; then the read
// packets mapped to stable PIDs. Called by the live session and around each source read.
#pragma once

#include <sys/select.h>

#include <cstdint>
#include <span>

#include "buffer/ring.h"
#include "process/live_session.h"
#include "service/demux_entry.h"

namespace kv {

// Generated packets go in through the ring's own write operations, so that the lap end and
// the overflow rule hold for them as for the source's data.
void writePatPacket(LiveSession& session, TsRing& ring);
// The kept PMT section on `entry`'s PID with its counter, or rewritten for stable PIDs.
void writePmtPackets(LiveSession& session, TsRing& ring, DemuxEntry& entry);
void writeSdtPackets(LiveSession& session, TsRing& ring);
// A PAT and, once the service's PMT has come, the PMT, then the SDT once its entry has come.
void writePsiPackets(LiveSession& session, TsRing& ring);
// Reads the section filters select reported in `readSet`, or with `all` every open one: each
// PMT section goes to pmtSectionRead (the newest last), the SDT's tuned entry goes out at once
// while streaming. A filter gives up at most 16 sections in one pass.
void readSections(LiveSession& session, TsRing& ring, std::span<ClientWriter> writers, const fd_set& readSet, bool all,
                  MonotonicTime now);

// Just before each source read: at the start of a new lap of the ring, and with `psiinterval`
// once that long has passed, a PAT and the PMT go in first.
void lapStart(LiveSession& session, TsRing& ring);
// Right after each source read: with stable PIDs, the `count` packet bytes just read go to
// their output PIDs.
void remapReadPackets(const LiveSession& session, const TsRing& ring, std::int32_t count);

}  // namespace kv
