/*
 * Is the program-side half of the device interposer. It stands in a socket pair and a shared
 * memory page for each open of the demux or DVR, forwards each open, ioctl and close to boxsim as
 * one request through exchange, and gives the program boxsim's result and errno. Each such
 * descriptor below kMaxTrackedFds gets an entry in trackedFds, indexed by its number, that holds
 * its kind, access mode, overflow page and read offsets. trackedFd tells whether a descriptor is
 * one of them. Each call blocks signals around its exchange and restores them before returning.
 */
#include "interposed_devices.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace boxdev {
namespace {

using boxsim::ArgumentState;
using boxsim::DeviceKind;
using boxsim::DeviceOp;
using boxsim::DeviceReply;
using boxsim::DeviceRequest;
using boxsim::DeviceOverflowPage;

// A socket end numbered at or above this cannot be tracked, so openDevice refuses it with EMFILE.
constexpr int kMaxTrackedFds = 4096;
// The record sizes of the set-filter requests; the requests themselves encode 4 bytes.
constexpr std::size_t kSectionRecordSize = 44;
constexpr std::size_t kPesRecordSize = 20;

std::array<TrackedFd, kMaxTrackedFds> trackedFds{};

DeviceOverflowPage* makeOverflowPage(int& memoryFd) {
  memoryFd = memfd_create("boxsim-device", MFD_CLOEXEC);
  if (memoryFd < 0) return nullptr;
  // On failure memoryFd stays open, and openDevice closes it.
  if (ftruncate(memoryFd, boxsim::kOverflowPageSize) != 0) return nullptr;
  void* page = mmap(nullptr, boxsim::kOverflowPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, memoryFd, 0);
  return page == MAP_FAILED ? nullptr : static_cast<DeviceOverflowPage*>(page);
}

// Copies the record an ioctl argument points to without trusting the address: an address
// that cannot be read is reported the way a driver's copy from user space reports it.
ArgumentState copyRecord(const void* address, std::span<std::uint8_t> record) {
  // A null address counts as unreadable without a system call.
  if (address == nullptr) return ArgumentState::unreadable;
  iovec local{record.data(), record.size()};
  iovec remote{const_cast<void*>(address), record.size()};
  // process_vm_readv on the process's own pid reads through the kernel, so an unmapped address
  // returns an error instead of faulting the program.
  ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  // A partial read counts as unreadable.
  return n == static_cast<ssize_t>(record.size()) ? ArgumentState::copied : ArgumentState::unreadable;
}

}  // namespace

TrackedFd* trackedFd(int fd) {
  // The number must be in range and its entry marked, or the descriptor is not a device.
  if (fd < 0 || fd >= kMaxTrackedFds || !trackedFds[static_cast<std::size_t>(fd)].tracked) return nullptr;
  return &trackedFds[static_cast<std::size_t>(fd)];
}

int openDevice(DeviceKind kind, int flags) {
  SignalBlock block;
  blockSignals(block);
  int ends[2] = {-1, -1};
  // The DVR is a byte stream, and the demux uses seqpacket, which keeps each write as its own
  // message.
  int type = kind == DeviceKind::dvr ? SOCK_STREAM : SOCK_SEQPACKET;
  if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) != 0) {
    // errno is saved because restoreSignals could change it.
    int error = errno;
    restoreSignals(block);
    errno = error;
    return -1;
  }
  int programFd = ends[0];
  int memoryFd = -1;
  DeviceOverflowPage* page = nullptr;
  DeviceReply reply;
  // The open is refused without asking boxsim; the cleanup below still closes both ends.
  if (programFd >= kMaxTrackedFds) {
    reply.error = EMFILE;
  } else if ((page = makeOverflowPage(memoryFd)) == nullptr) {
    reply.error = ENOMEM;
  } else {
    // The open's flags apply only to the program's end: O_NONBLOCK is set on it, and unless
    // O_CLOEXEC was asked for, the close-on-exec flag from socketpair is cleared.
    if (flags & O_NONBLOCK) fcntl(programFd, F_SETFL, O_NONBLOCK);
    if (!(flags & O_CLOEXEC)) fcntl(programFd, F_SETFD, 0);
    DeviceRequest request = requestFor(DeviceOp::open, kind, programFd);
    request.openFlags = static_cast<std::uint32_t>(flags);
    // Order matters to dispatch: boxsim's end, the program's end and then the memory file.
    std::array<int, boxsim::kMaxPassedFds> passed{ends[1], programFd, memoryFd};
    reply = exchange(request, passed);
  }
  // Closed on every path, because after the exchange the program keeps only its own end here.
  realClose(ends[1]);
  if (memoryFd >= 0) realClose(memoryFd);
  // On failure the page and the program's end are undone, and errno is set after restoreSignals so
  // nothing overwrites it.
  if (reply.result < 0) {
    if (page != nullptr) munmap(page, boxsim::kOverflowPageSize);
    realClose(programFd);
    restoreSignals(block);
    errno = reply.error;
    return -1;
  }
  TrackedFd& tracked = trackedFds[static_cast<std::size_t>(programFd)];
  tracked.kind = kind;
  tracked.accessMode = flags & O_ACCMODE;
  tracked.overflowPage = page;
  tracked.packetOffset = 0;
  tracked.sectionOffset = 0;
  // The entry is marked tracked last, after its other fields are set.
  tracked.tracked = true;
  restoreSignals(block);
  return programFd;
}

int demuxIoctl(int fd, unsigned long request, unsigned long argument) {
  SignalBlock block;
  blockSignals(block);
  DeviceRequest message = requestFor(DeviceOp::ioctl, DeviceKind::demux, fd);
  message.request = request;
  message.argument = argument;
  std::size_t recordSize = 0;
  // Only the two set-filter requests carry a record, of 44 and 20 bytes. Every other ioctl sends
  // only its number and raw argument.
  if (request == _IOW('o', 43, int)) recordSize = kSectionRecordSize;
  if (request == _IOW('o', 44, int)) recordSize = kPesRecordSize;
  if (recordSize > 0) {
    message.recordLength = static_cast<std::uint16_t>(recordSize);
    // The argument state is sent whether or not the copy worked, so boxsim chooses the reply for
    // an unreadable address.
    message.argumentState = copyRecord(reinterpret_cast<const void*>(argument),
                                       std::span<std::uint8_t>(message.record.data(), recordSize));
  }
  DeviceReply reply = exchange(message, {});
  restoreSignals(block);
  // errno is set only on failure; a successful result is returned unchanged.
  if (reply.result < 0) errno = reply.error;
  return reply.result;
}

void forgetDevice(int fd, TrackedFd& tracked) {
  SignalBlock block;
  blockSignals(block);
  // The close is sent whatever boxsim answers. The entry is then reset, so a reused descriptor
  // number is not taken for a device.
  exchange(requestFor(DeviceOp::close, tracked.kind, fd), {});
  if (tracked.overflowPage != nullptr) munmap(tracked.overflowPage, boxsim::kOverflowPageSize);
  tracked = TrackedFd{};
  restoreSignals(block);
}

int fcntlTracked(int fd, int command, void* argument, FcntlFunction next) {
  int result = next(fd, command, argument);
  TrackedFd* tracked = trackedFd(fd);
  // F_GETFL on a socket end reports read-write. The open's access mode is put back so the program
  // sees the mode it opened with.
  if (command == F_GETFL && result >= 0 && tracked != nullptr) result = (result & ~O_ACCMODE) | tracked->accessMode;
  return result;
}

}  // namespace boxdev
