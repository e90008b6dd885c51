/*
 * Holds the helpers that the demux filters and the DVR readers share for one device descriptor.
 * They map the overflow page the interposer made, take over or refuse the descriptors of an open,
 * release them again, measure what the program has left unread and mark an overflow. An open
 * either claims its descriptors and page into a slot with claimEndpoint or closes them with
 * refuseEndpoint. releaseEndpoint undoes a claim but leaves the slot's other fields for its caller
 * to reset.
 */
#include "device_slot.h"

#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include "request_log.h"

namespace boxsim {

namespace {

// Setting -1 makes a second release of the same endpoint harmless.
void closeQuietly(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

void* mapOverflowPage(int pageFd) {
  void* page = mmap(nullptr, kOverflowPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, pageFd, 0);
  // The descriptor is closed whether or not mapping succeeded; a shared mapping stays valid after
  // its file is closed.
  close(pageFd);
  return page == MAP_FAILED ? nullptr : page;
}

void claimEndpoint(DeviceEndpoint& endpoint, int connection, const DeviceRequest& request, int boxFd, int readerFd,
                   void* page) {
  endpoint.inUse = true;
  endpoint.connection = connection;
  endpoint.processId = request.processId;
  endpoint.programFd = request.programFd;
  endpoint.boxFd = boxFd;
  endpoint.readerFd = readerFd;
  // The endpoint now owns both socket ends and the mapping until releaseEndpoint.
  endpoint.overflowPage = static_cast<DeviceOverflowPage*>(page);
}

DeviceReply refuseEndpoint(int boxFd, int readerFd, void* page, int error) {
  close(boxFd);
  close(readerFd);
  // page is null when mapping failed, so only a real mapping is unmapped.
  if (page != nullptr) munmap(page, kOverflowPageSize);
  return DeviceReply{-1, error};
}

void releaseEndpoint(DeviceEndpoint& endpoint) {
  closeQuietly(endpoint.boxFd);
  closeQuietly(endpoint.readerFd);
  // overflowPage is left as it is; the caller's reset of the slot clears it.
  if (endpoint.overflowPage != nullptr) munmap(endpoint.overflowPage, kOverflowPageSize);
}

std::size_t unreadBytes(int readerFd) {
  int unread = 0;
  // readerFd is boxsim's duplicate of the program's end, so FIONREAD reports what still waits for
  // the program. A failure or a negative count is read as empty.
  if (ioctl(readerFd, FIONREAD, &unread) != 0 || unread < 0) return 0;
  return static_cast<std::size_t>(unread);
}

bool overflowed(const DeviceEndpoint& endpoint) {
  // The acquire load pairs with the release stores in markOverflow and with the reader's clearing
  // of the state.
  return endpoint.overflowPage->overflow.load(std::memory_order_acquire) != kOverflowNone;
}

// The wake-up byte makes the descriptor readable even when the reader emptied it just now;
// the reader throws it away with the rest.
void markOverflow(DeviceEndpoint& endpoint, const char* device, std::size_t dropped, bool forced) {
  // Starting is set before the byte is sent and Marked after it, so a reader that sees Marked
  // knows the wake-up byte is already queued.
  endpoint.overflowPage->overflow.store(kOverflowStarting, std::memory_order_release);
  std::uint8_t wake = 0;
  // The send is non-blocking; if the buffer is already full the byte is lost, but the state still
  // changes to Marked.
  send(endpoint.boxFd, &wake, sizeof wake, MSG_DONTWAIT | MSG_NOSIGNAL);
  endpoint.overflowPage->overflow.store(kOverflowMarked, std::memory_order_release);
  ++endpoint.overflows;
  JsonLine& line = logScratch();
  logRecordBegin(line, "overflow");
  jsonString(line, "device", device);
  jsonInt(line, "proc", endpoint.processId);
  jsonInt(line, "fd", endpoint.programFd);
  jsonBool(line, "forced", forced);
  jsonInt(line, "dropped", static_cast<long long>(dropped));
  logRecordWrite(line);
}

}  // namespace boxsim
