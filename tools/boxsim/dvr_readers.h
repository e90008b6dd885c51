// The DVR readers: programs reading the DVR device, each with the bounded buffer the driver
// gives it. Packets of the PIDs routed to the DVR are staged during a tick and written to
// every reader at its end; a full buffer takes nothing more until its reader has seen the
// overflow. Called by the demux device calls and the broadcast feed (demux.cpp), by the
// player at the end of each tick, and by the control socket for faults and limits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "demux_settings.h"
#include "device_protocol.h"
#include "json_line.h"
#include "ts.h"

namespace boxsim {

void configureDvrReaders(std::size_t bufferSize);

// An open of the DVR device: read-only (EACCES), within the reader limit (EBUSY), in a free
// slot (EMFILE). The descriptors and the page go to the reader, or are closed on failure.
DeviceReply claimDvrReader(int connection, const DeviceRequest& request, int boxFd, int readerFd, void* page);
// False when the connection does not read the DVR on that descriptor.
bool closeDvrReader(int connection, int programFd);
// Closes every reader of the connection; returns how many.
int releaseDvrReaders(int connection);

// One packet for the readers, written at the next flushDvr (or at once when the staging
// area is full).
void stageDvrPacket(const Packet& packet);
// Writes what the tick staged to every reader.
void flushDvr();
// Every DVR reader overflows: its buffer takes nothing more, and its next read throws
// away what it holds and fails once with EOVERFLOW. Returns the number of readers.
int forceDvrOverflow();
// Every DVR reader's reads fail with `error` (kFailAtEnd: return 0 bytes) and take nothing:
// the next `reads` of each reader open now, or with kFailUntilCleared every read of every
// reader, also of those opened later, until a fault of kFailNone clears it. Returns the
// number of readers open now.
int setDvrFault(std::int32_t error, std::uint32_t reads);
// How many readers may hold the DVR at once (1, as on the box; up to kMaxDvrReaders);
// one more is refused with EBUSY.
void setDvrReaderLimit(std::size_t limit);
// The most readers that have held the DVR at once since boxsim started.
std::size_t dvrReaderPeak();

// The "dvr" array of the device state.
void appendDvrState(JsonLine& line);

}  // namespace boxsim
