// The DVR readers: programs reading the DVR device, each with the bounded buffer the driver
// gives it. Packets of the PIDs routed to the DVR are staged during a tick and written to
// every reader at its end; a full buffer takes nothing more until its reader has seen the
// overflow. Called by the demux device calls and the broadcast feed (demux.cpp); the
// player and the control socket use the rest through demux.h.
#pragma once

#include <cstddef>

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

// The "dvr" array of the device state.
void appendDvrState(JsonLine& line);

}  // namespace boxsim
