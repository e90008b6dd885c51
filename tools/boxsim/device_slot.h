// A device descriptor handed to a program and the fixed tables of slots that hold them:
// finding, claiming and releasing a slot, and the overflow handshake on the page it shares
// with the program's interposer. Used by the demux filters and the DVR readers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "device_protocol.h"

namespace boxsim {

// Its connection, the program's descriptor number, the socket ends boxsim writes to and the
// program reads from, and the overflow flag the two share (set: the buffer was full, and
// nothing more is written until the reader reads).
struct DeviceEndpoint {
  bool inUse = false;
  int connection = -1;
  std::uint32_t processId = 0;
  int programFd = -1;
  int boxFd = -1;
  int readerFd = -1;
  DeviceOverflowPage* overflowPage = nullptr;
  std::uint64_t overflows = 0;
};

template <typename Slot, std::size_t N>
Slot* findSlot(std::array<Slot, N>& slots, int connection, int programFd) {
  for (Slot& slot : slots)
    if (slot.inUse && slot.connection == connection && slot.programFd == programFd) return &slot;
  return nullptr;
}

template <typename Slot, std::size_t N>
Slot* freeSlot(std::array<Slot, N>& slots) {
  for (Slot& slot : slots)
    if (!slot.inUse) return &slot;
  return nullptr;
}

template <typename Slot, std::size_t N>
std::size_t slotsInUse(const std::array<Slot, N>& slots) {
  std::size_t count = 0;
  for (const Slot& slot : slots)
    if (slot.inUse) ++count;
  return count;
}

// Releases the connection's slot on that descriptor through `release`; false when it has none.
template <typename Slot, std::size_t N, typename Release>
bool releaseSlot(std::array<Slot, N>& slots, int connection, int programFd, Release release) {
  Slot* slot = findSlot(slots, connection, programFd);
  if (slot == nullptr) return false;
  release(*slot);
  return true;
}

// Releases every slot the connection holds through `release`; returns how many.
template <typename Slot, std::size_t N, typename Release>
int releaseSlotsOf(std::array<Slot, N>& slots, int connection, Release release) {
  int released = 0;
  for (Slot& slot : slots)
    if (slot.inUse && slot.connection == connection) {
      release(slot);
      ++released;
    }
  return released;
}

// Maps the page the interposer made for the descriptor (closing `pageFd`); nullptr when it
// cannot.
void* mapOverflowPage(int pageFd);
// The slot takes the descriptors and the page from here on.
void claimEndpoint(DeviceEndpoint& endpoint, int connection, const DeviceRequest& request, int boxFd, int readerFd,
                   void* page);
// An open that fails: the descriptors and the page go, and the reply carries `error`.
DeviceReply refuseEndpoint(int boxFd, int readerFd, void* page, int error);
// Closes the descriptors and unmaps the page; the caller then clears the slot.
void releaseEndpoint(DeviceEndpoint& endpoint);

// Bytes the program has not read yet from the descriptor.
std::size_t unreadBytes(int readerFd);
bool overflowed(const DeviceEndpoint& endpoint);
// The buffer is full: the reader's next read fails with EOVERFLOW, and until then nothing
// more is written. Recorded as an "overflow" event of `device`.
void markOverflow(DeviceEndpoint& endpoint, const char* device, std::size_t dropped, bool forced);

}  // namespace boxsim
