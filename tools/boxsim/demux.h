// The box's demux and DVR devices: the filters set through demux descriptors (section
// filters deliver sections on their own descriptor, PES filters with output 2 route their
// PID to the DVR), and the DVR reader with its bounded buffer; both kinds of buffer
// overflow as the driver's do. Called by the device server for every device call and by the
// broadcast player per tick; the parts are demux_filters, dvr_readers and device_slot, and
// the DVR readers' faults and limits are set on dvr_readers itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "demux_settings.h"
#include "device_protocol.h"
#include "json_line.h"
#include "ts.h"

namespace boxsim {

void configureDemux(const DemuxSettings& settings);

// Device calls. `boxFd` is boxsim's end of the descriptor the program holds, `readerFd` a
// duplicate of the program's end, `pageFd` the shared overflow page; all belong to the demux
// from here on, also on failure.
DeviceReply openDemuxFilter(int connection, const DeviceRequest& request, int boxFd, int readerFd, int pageFd);
DeviceReply demuxRequest(int connection, const DeviceRequest& request);
DeviceReply openDvrReader(int connection, const DeviceRequest& request, int boxFd, int readerFd, int pageFd);
DeviceReply closeDevice(int connection, const DeviceRequest& request);
// The program behind a connection is gone: everything it had open goes with it.
void releaseConnection(int connection, std::uint32_t processId);

// Broadcast side: packets in broadcast order; sections go out at once, DVR packets are
// gathered and written to every reader by flushDvr() (dvr_readers.h).
void feedDemux(std::span<const Packet> packets);

// {"filters":[...],"dvr":[...]} members for the log and the control socket.
void appendDeviceState(JsonLine& line);

}  // namespace boxsim
