// The demux filters a program sets through its demux descriptors: this processor's request
// numbers and native parameter records, the filter states, the delivery of whole sections on
// the filter's own descriptor, and which PIDs running PES filters route to the DVR.
// Called by the demux device calls and the broadcast feed (demux.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

#include "device_protocol.h"
#include "json_line.h"
#include "ts.h"

namespace boxsim {

void configureFilters(std::size_t maxFilters, std::size_t sectionBufferSize);

// An open of the demux device: a filter slot takes the descriptors and the page (EMFILE when
// the filters are used up; the descriptors and the page go in any case).
DeviceReply claimFilter(int connection, const DeviceRequest& request, int boxFd, int readerFd, void* page);
// The request's name for the log ("unknown" for a number the box does not know).
const char* filterRequestName(unsigned long request);
// One request on the connection's descriptor (EBADF when it has no filter); a record the
// request carries is added to `line` as read.
DeviceReply runFilterRequest(int connection, const DeviceRequest& request, JsonLine& line);
// False when the connection has no filter on that descriptor.
bool closeFilter(int connection, int programFd);
// Closes every filter of the connection; returns how many.
int releaseFilters(int connection);

// One broadcast packet to the running section filters on its PID.
void feedSectionFilters(const Packet& packet);
// The broadcast's section on this PID has changed in the stream: a section half collected is
// dropped, since a multiplexer never sends one whose first packets are old and the rest new.
void restartSections(std::uint16_t pid);
// A running PES filter sends the PID's packets to the DVR.
bool routedToDvr(std::uint16_t pid);

// The "filters" array of the device state.
void appendFilterState(JsonLine& line);

}  // namespace boxsim
