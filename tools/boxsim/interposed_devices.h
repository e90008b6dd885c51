// libboxdev's demux and DVR descriptors: each opened as a socket pair whose other end boxsim
// serves, with a shared page for overflows and injected faults; their ioctl requests, their
// close, and the access mode fcntl reports. Descriptors the program opened otherwise are not
// tracked.
#pragma once

#include <cstddef>

#include "device_protocol.h"
#include "interposer_link.h"

namespace boxdev {

struct TrackedFd {
  boxsim::DeviceKind kind;
  bool tracked;
  int accessMode;
  boxsim::DeviceOverflowPage* overflowPage;
  // DVR: bytes of the current packet already handed out, when a read's size cut one.
  std::size_t packetOffset;
  // Demux: bytes of the first section in the socket already handed out by smaller reads.
  std::size_t sectionOffset;
};

// nullptr for a descriptor that is not a device.
TrackedFd* trackedFd(int fd);
int openDevice(boxsim::DeviceKind kind, int flags);
int demuxIoctl(int fd, unsigned long request, unsigned long argument);
void forgetDevice(int fd, TrackedFd& tracked);
// A device opened read-only reports that access mode, although its socket is read-write.
int fcntlTracked(int fd, int command, void* argument, FcntlFunction next);

}  // namespace boxdev
