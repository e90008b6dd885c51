// The box's demux and DVR devices: the filters set through demux descriptors (section
// filters deliver sections on their own descriptor, PES filters with output 2 route their
// PID to the DVR), and the DVR reader with its bounded buffer; both kinds of buffer
// overflow as the driver's do. Called by the device server for every device call and by the
// broadcast player per tick; the parts are demux_filters, dvr_readers and device_slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "device_protocol.h"
#include "json_line.h"
#include "ts.h"

namespace boxsim {

inline constexpr std::size_t kMaxFilters = 256;
inline constexpr std::size_t kMaxDvrReaders = 16;

struct DemuxSettings {
  std::size_t maxFilters = 64;
  std::size_t dvrBufferSize = 10 * 188 * 1024;
  std::size_t sectionBufferSize = 8192;
};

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
// gathered and written to every reader by flushDvr().
void feedDemux(std::span<const Packet> packets);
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

// {"filters":[...],"dvr":[...]} members for the log and the control socket.
void appendDeviceState(JsonLine& line);

}  // namespace boxsim
