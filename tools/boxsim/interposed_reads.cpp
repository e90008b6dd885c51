#include "interposed_reads.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "interposed_devices.h"

namespace boxdev {
namespace {

using boxsim::DeviceKind;
using boxsim::DeviceOverflowPage;

constexpr std::size_t kPacketSize = 188;
// boxsim writes whole packets in one call, so the rest of a packet a read cut short follows
// at once; waited for in 10 ms rounds, 2 s in all (boxsim gone or stopped at an overflow).
constexpr int kPacketRestRounds = 200;
// boxsim marks an overflow microseconds after it starts it: 100 µs rounds, 2 s in all.
constexpr int kMarkWaitRounds = 20000;

// Reads of the program are never concurrent: one scratch buffer for flushes and sections.
std::array<std::uint8_t, 65536> scratch;

bool overflowed(const TrackedFd& tracked) {
  return tracked.overflowPage->overflow.load(std::memory_order_acquire) != boxsim::kOverflowNone;
}

// The driver's answer to the first read after an overflow: what the buffer holds goes, and
// the read fails. Once the overflow is marked boxsim writes nothing more, so the socket
// empties for good.
ssize_t failOverflow(int fd, TrackedFd& tracked) {
  for (int round = 0; round < kMarkWaitRounds; ++round) {
    if (tracked.overflowPage->overflow.load(std::memory_order_acquire) == boxsim::kOverflowMarked) break;
    timespec pause{0, 100000};
    nanosleep(&pause, nullptr);
  }
  while (recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT) > 0) {
  }
  tracked.packetOffset = 0;
  tracked.sectionOffset = 0;
  tracked.overflowPage->overflow.store(boxsim::kOverflowNone, std::memory_order_release);
  errno = EOVERFLOW;
  return -1;
}

// An injected fault: the read fails (or finds the device at its end) and takes nothing, so
// the buffer keeps filling and overflows as the driver's would. False when there is none.
bool injectedFault(TrackedFd& tracked, ssize_t& result) {
  DeviceOverflowPage& page = *tracked.overflowPage;
  const std::int32_t failWith = page.failWith.load(std::memory_order_acquire);
  if (failWith == boxsim::kFailNone) return false;
  if (page.failReads.load(std::memory_order_acquire) != boxsim::kFailUntilCleared &&
      page.failReads.fetch_sub(1, std::memory_order_acq_rel) <= 1) {
    page.failWith.store(boxsim::kFailNone, std::memory_order_release);
  }
  if (failWith == boxsim::kFailAtEnd) {
    result = 0;
  } else {
    errno = failWith;
    result = -1;
  }
  return true;
}

// Waits for the rest of a packet that a read cut; false when it does not come (boxsim
// stopped at an overflow after a short write, or is gone).
bool readPacketRest(int fd, const TrackedFd& tracked, std::uint8_t* out, std::size_t missing) {
  for (int round = 0; missing > 0 && round < kPacketRestRounds; ++round) {
    ssize_t n = recv(fd, out, missing, MSG_DONTWAIT);
    if (n > 0) {
      out += n;
      missing -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR) || overflowed(tracked)) return false;
    pollfd wait{fd, POLLIN, 0};
    poll(&wait, 1, 10);
  }
  return missing == 0;
}

// A read of a blocking descriptor waits for data with the program's signals let in, as the
// driver's read does; false when one of them came (its handler may have closed the
// descriptor, which is then not looked at again).
bool waitForData(int fd, const SignalBlock& block) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_NONBLOCK) != 0) return true;
  pollfd wait{fd, POLLIN, 0};
  while (ppoll(&wait, 1, nullptr, &block.saved) < 0) {
    if (errno == EINTR) return false;
  }
  return true;
}

// The driver's DVR buffer holds whole packets: a read ends where a packet ends, or where
// its size ends. A socket read may stop inside a packet while boxsim is still writing it.
ssize_t readDvr(int fd, TrackedFd& tracked, void* buffer, std::size_t count, ReadFunction next,
                const SignalBlock& block) {
  if (ssize_t failed = 0; injectedFault(tracked, failed)) return failed;
  if (overflowed(tracked)) return failOverflow(fd, tracked);
  if (!waitForData(fd, block)) {
    errno = EINTR;
    return -1;
  }
  ssize_t n = next(fd, buffer, count);
  if (n <= 0) return n;
  if (overflowed(tracked)) return failOverflow(fd, tracked);
  std::size_t got = static_cast<std::size_t>(n);
  std::size_t missing = (kPacketSize - (tracked.packetOffset + got) % kPacketSize) % kPacketSize;
  missing = std::min(missing, count - got);
  if (missing > 0 && !readPacketRest(fd, tracked, static_cast<std::uint8_t*>(buffer) + got, missing)) {
    // A torn packet is never handed out; what the read got goes with the overflow.
    if (overflowed(tracked)) return failOverflow(fd, tracked);
    missing = 0;
  }
  got += missing;
  tracked.packetOffset = (tracked.packetOffset + got) % kPacketSize;
  return static_cast<ssize_t>(got);
}

// The driver hands out one section per read; a read smaller than the section gets its
// start, and the next reads the rest. boxsim sends each section as one message.
ssize_t readSection(int fd, TrackedFd& tracked, void* buffer, std::size_t count, const SignalBlock& block) {
  for (;;) {
    if (overflowed(tracked)) return failOverflow(fd, tracked);
    if (tracked.sectionOffset > 0) {
      ssize_t length = recv(fd, scratch.data(), scratch.size(), MSG_PEEK | MSG_DONTWAIT);
      if (length <= static_cast<ssize_t>(tracked.sectionOffset)) {
        tracked.sectionOffset = 0;
        continue;
      }
      std::size_t give = std::min(count, static_cast<std::size_t>(length) - tracked.sectionOffset);
      std::memcpy(buffer, scratch.data() + tracked.sectionOffset, give);
      tracked.sectionOffset += give;
      if (tracked.sectionOffset == static_cast<std::size_t>(length)) {
        recv(fd, scratch.data(), 1, MSG_DONTWAIT | MSG_TRUNC);
        tracked.sectionOffset = 0;
      }
      return static_cast<ssize_t>(give);
    }
    if (!waitForData(fd, block)) {
      errno = EINTR;
      return -1;
    }
    // The first look copies what fits and tells the section's whole length.
    ssize_t length = recv(fd, buffer, count, MSG_PEEK | MSG_TRUNC);
    if (length <= 0) return length;
    if (overflowed(tracked)) return failOverflow(fd, tracked);
    if (static_cast<std::size_t>(length) <= count) return recv(fd, buffer, count, 0);
    tracked.sectionOffset = count;
    return static_cast<ssize_t>(count);
  }
}

}  // namespace

ssize_t readTracked(int fd, void* buffer, std::size_t count, ReadFunction next) {
  if (trackedFd(fd) == nullptr) return next(fd, buffer, count);
  // The program's signal handler closes its devices, which unmaps the page and forgets the
  // descriptor under a read that looks at them: signals wait until the read is done, but
  // for the wait for data.
  SignalBlock block;
  blockSignals(block);
  ssize_t result = 0;
  if (TrackedFd* tracked = trackedFd(fd); tracked == nullptr) {
    result = next(fd, buffer, count);
  } else if (tracked->kind == DeviceKind::dvr) {
    result = readDvr(fd, *tracked, buffer, count, next, block);
  } else {
    result = readSection(fd, *tracked, buffer, count, block);
  }
  const int error = errno;
  restoreSignals(block);
  errno = error;
  return result;
}

}  // namespace boxdev
