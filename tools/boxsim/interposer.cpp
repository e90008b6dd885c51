// The box's demux and DVR devices inside the program: preloaded with LD_PRELOAD, this library
// serves open() of the demux and DVR paths (as KALVINTER_ROOT makes them), ioctl() on demux
// descriptors and close(); each call is answered by boxsim over a Unix socket. The program
// gets real socket descriptors, so select and fcntl work on them unchanged; read() is shaped
// as the driver's: whole DVR packets, sections handed out across smaller reads, and the one
// EOVERFLOW after an overflow. Every other call, and every call on another descriptor, goes
// straight to the C library.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device_protocol.h"

namespace {

using boxsim::ArgumentState;
using boxsim::DeviceKind;
using boxsim::DeviceOp;
using boxsim::DeviceReply;
using boxsim::DeviceRequest;
using boxsim::DeviceOverflowPage;

using OpenFunction = int (*)(const char*, int, ...);
using OpenatFunction = int (*)(int, const char*, int, ...);
using CloseFunction = int (*)(int);
using IoctlFunction = int (*)(int, unsigned long, ...);
using ReadFunction = ssize_t (*)(int, void*, std::size_t);
using FcntlFunction = int (*)(int, int, ...);

constexpr int kMaxTrackedFds = 4096;
constexpr std::size_t kPathSize = 4096;
// The record sizes of the set-filter requests; the requests themselves encode 4 bytes.
constexpr std::size_t kSectionRecordSize = 44;
constexpr std::size_t kPesRecordSize = 20;
constexpr std::size_t kPacketSize = 188;
// boxsim writes whole packets in one call, so the rest of a packet a read cut short follows
// at once; waited for in 10 ms rounds, 2 s in all (boxsim gone or stopped at an overflow).
constexpr int kPacketRestRounds = 200;
// boxsim marks an overflow microseconds after it starts it: 100 µs rounds, 2 s in all.
constexpr int kMarkWaitRounds = 20000;

struct TrackedFd {
  DeviceKind kind;
  bool tracked;
  int accessMode;
  DeviceOverflowPage* overflowPage;
  // DVR: bytes of the current packet already handed out, when a read's size cut one.
  std::size_t packetOffset;
  // Demux: bytes of the first section in the socket already handed out by smaller reads.
  std::size_t sectionOffset;
};

std::array<TrackedFd, kMaxTrackedFds> trackedFds{};
std::array<char, kPathSize> demuxPath{};
std::array<char, kPathSize> dvrPath{};
std::array<char, 108> devicesSocket{};
bool pathsReady = false;
int connectionFd = -1;
// Reads of the program are never concurrent: one scratch buffer for flushes and sections.
std::array<std::uint8_t, 65536> scratch;

template <typename Function>
Function nextSymbol(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

int realClose(int fd) {
  static CloseFunction function = nextSymbol<CloseFunction>("close");
  return function(fd);
}

void preparePaths() {
  if (pathsReady) return;
  const char* root = std::getenv("KALVINTER_ROOT");
  if (root == nullptr) root = "";
  std::snprintf(demuxPath.data(), demuxPath.size(), "%s/dev/dvb/card0/demux1", root);
  std::snprintf(dvrPath.data(), dvrPath.size(), "%s/dev/dvb/card0/dvr1", root);
  if (!boxsim::deviceSocketPath(root, devicesSocket)) devicesSocket[0] = '\0';
  pathsReady = true;
}

__attribute__((constructor)) void initialiseInterposer() { preparePaths(); }

int deviceOf(const char* path) {
  if (path == nullptr) return 0;
  preparePaths();
  if (std::strcmp(path, demuxPath.data()) == 0) return static_cast<int>(DeviceKind::demux);
  if (std::strcmp(path, dvrPath.data()) == 0) return static_cast<int>(DeviceKind::dvr);
  return 0;
}

// A relative path names a device only when it is taken from the working directory.
int atDeviceOf(int directory, const char* path) {
  int kind = deviceOf(path);
  return kind != 0 && (path[0] == '/' || directory == AT_FDCWD) ? kind : 0;
}

TrackedFd* trackedFd(int fd) {
  if (fd < 0 || fd >= kMaxTrackedFds || !trackedFds[static_cast<std::size_t>(fd)].tracked) return nullptr;
  return &trackedFds[static_cast<std::size_t>(fd)];
}

// Signals stay blocked for the whole exchange with boxsim: the program's signal handler
// closes demux descriptors, and must not interleave its own exchange with one in progress.
struct SignalBlock {
  sigset_t saved;
};

void blockSignals(SignalBlock& block) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &block.saved);
}

void restoreSignals(const SignalBlock& block) { pthread_sigmask(SIG_SETMASK, &block.saved, nullptr); }

bool ensureConnection() {
  if (connectionFd >= 0) return true;
  if (devicesSocket[0] == '\0') return false;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, devicesSocket.data(), std::strlen(devicesSocket.data()));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    realClose(fd);
    return false;
  }
  timeval patience{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  connectionFd = fd;
  return true;
}

// One request and its answer; a broken connection answers EIO and is dropped.
DeviceReply exchange(const DeviceRequest& request, std::span<const int> passedFds) {
  DeviceReply reply;
  reply.result = -1;
  reply.error = EIO;
  if (!ensureConnection()) {
    reply.error = ENOENT;
    return reply;
  }
  std::array<std::uint8_t, boxsim::kRequestSize> message{};
  boxsim::encodeRequest(request, message);
  iovec part{message.data(), message.size()};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * boxsim::kMaxPassedFds)> control{};
  if (!passedFds.empty()) {
    header.msg_control = control.data();
    header.msg_controllen = CMSG_SPACE(sizeof(int) * passedFds.size());
    cmsghdr* rights = CMSG_FIRSTHDR(&header);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int) * passedFds.size());
    std::memcpy(CMSG_DATA(rights), passedFds.data(), sizeof(int) * passedFds.size());
  }
  std::array<std::uint8_t, boxsim::kReplySize> answer{};
  if (sendmsg(connectionFd, &header, MSG_NOSIGNAL) != static_cast<ssize_t>(message.size()) ||
      recv(connectionFd, answer.data(), answer.size(), 0) != static_cast<ssize_t>(answer.size()) ||
      !boxsim::decodeReply(answer, reply)) {
    realClose(connectionFd);
    connectionFd = -1;
    reply.result = -1;
    reply.error = EIO;
  }
  return reply;
}

DeviceRequest requestFor(DeviceOp op, DeviceKind kind, int programFd) {
  DeviceRequest request;
  request.op = op;
  request.device = kind;
  request.programFd = programFd;
  request.processId = static_cast<std::uint32_t>(getpid());
  return request;
}

DeviceOverflowPage* makeOverflowPage(int& memoryFd) {
  memoryFd = memfd_create("boxsim-device", MFD_CLOEXEC);
  if (memoryFd < 0) return nullptr;
  if (ftruncate(memoryFd, boxsim::kOverflowPageSize) != 0) return nullptr;
  void* page = mmap(nullptr, boxsim::kOverflowPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, memoryFd, 0);
  return page == MAP_FAILED ? nullptr : static_cast<DeviceOverflowPage*>(page);
}

int openDevice(DeviceKind kind, int flags) {
  SignalBlock block;
  blockSignals(block);
  int ends[2] = {-1, -1};
  int type = kind == DeviceKind::dvr ? SOCK_STREAM : SOCK_SEQPACKET;
  if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) != 0) {
    int error = errno;
    restoreSignals(block);
    errno = error;
    return -1;
  }
  int programFd = ends[0];
  int memoryFd = -1;
  DeviceOverflowPage* page = nullptr;
  DeviceReply reply;
  if (programFd >= kMaxTrackedFds) {
    reply.error = EMFILE;
  } else if ((page = makeOverflowPage(memoryFd)) == nullptr) {
    reply.error = ENOMEM;
  } else {
    if (flags & O_NONBLOCK) fcntl(programFd, F_SETFL, O_NONBLOCK);
    if (!(flags & O_CLOEXEC)) fcntl(programFd, F_SETFD, 0);
    DeviceRequest request = requestFor(DeviceOp::open, kind, programFd);
    request.openFlags = static_cast<std::uint32_t>(flags);
    std::array<int, boxsim::kMaxPassedFds> passed{ends[1], programFd, memoryFd};
    reply = exchange(request, passed);
  }
  realClose(ends[1]);
  if (memoryFd >= 0) realClose(memoryFd);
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
  tracked.tracked = true;
  restoreSignals(block);
  return programFd;
}

// Copies the record an ioctl argument points to without trusting the address: an address
// that cannot be read is reported the way a driver's copy from user space reports it.
ArgumentState copyRecord(const void* address, std::span<std::uint8_t> record) {
  if (address == nullptr) return ArgumentState::unreadable;
  iovec local{record.data(), record.size()};
  iovec remote{const_cast<void*>(address), record.size()};
  ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  return n == static_cast<ssize_t>(record.size()) ? ArgumentState::copied : ArgumentState::unreadable;
}

int demuxIoctl(int fd, unsigned long request, unsigned long argument) {
  SignalBlock block;
  blockSignals(block);
  DeviceRequest message = requestFor(DeviceOp::ioctl, DeviceKind::demux, fd);
  message.request = request;
  message.argument = argument;
  std::size_t recordSize = 0;
  if (request == _IOW('o', 43, int)) recordSize = kSectionRecordSize;
  if (request == _IOW('o', 44, int)) recordSize = kPesRecordSize;
  if (recordSize > 0) {
    message.recordLength = static_cast<std::uint16_t>(recordSize);
    message.argumentState = copyRecord(reinterpret_cast<const void*>(argument),
                                       std::span<std::uint8_t>(message.record.data(), recordSize));
  }
  DeviceReply reply = exchange(message, {});
  restoreSignals(block);
  if (reply.result < 0) errno = reply.error;
  return reply.result;
}

void forgetDevice(int fd, TrackedFd& tracked) {
  SignalBlock block;
  blockSignals(block);
  exchange(requestFor(DeviceOp::close, tracked.kind, fd), {});
  if (tracked.overflowPage != nullptr) munmap(tracked.overflowPage, boxsim::kOverflowPageSize);
  tracked = TrackedFd{};
  restoreSignals(block);
}

int openPath(const char* path, int flags, mode_t mode, OpenFunction next) {
  int kind = deviceOf(path);
  if (kind != 0) return openDevice(static_cast<DeviceKind>(kind), flags);
  return next(path, flags, mode);
}

mode_t modeArgument(int flags, va_list arguments) {
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) return static_cast<mode_t>(va_arg(arguments, int));
  return 0;
}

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

// The driver's DVR buffer holds whole packets: a read ends where a packet ends, or where
// its size ends. A socket read may stop inside a packet while boxsim is still writing it.
ssize_t readDvr(int fd, TrackedFd& tracked, void* buffer, std::size_t count, ReadFunction next) {
  if (ssize_t failed = 0; injectedFault(tracked, failed)) return failed;
  if (overflowed(tracked)) return failOverflow(fd, tracked);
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
ssize_t readSection(int fd, TrackedFd& tracked, void* buffer, std::size_t count) {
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
    // The first look copies what fits and tells the section's whole length.
    ssize_t length = recv(fd, buffer, count, MSG_PEEK | MSG_TRUNC);
    if (length <= 0) return length;
    if (overflowed(tracked)) return failOverflow(fd, tracked);
    if (static_cast<std::size_t>(length) <= count) return recv(fd, buffer, count, 0);
    tracked.sectionOffset = count;
    return static_cast<ssize_t>(count);
  }
}

ssize_t readTracked(int fd, void* buffer, std::size_t count, ReadFunction next) {
  TrackedFd* tracked = trackedFd(fd);
  if (tracked == nullptr) return next(fd, buffer, count);
  if (tracked->kind == DeviceKind::dvr) return readDvr(fd, *tracked, buffer, count, next);
  return readSection(fd, *tracked, buffer, count);
}

// A device opened read-only reports that access mode, although its socket is read-write.
int fcntlTracked(int fd, int command, void* argument, FcntlFunction next) {
  int result = next(fd, command, argument);
  TrackedFd* tracked = trackedFd(fd);
  if (command == F_GETFL && result >= 0 && tracked != nullptr) result = (result & ~O_ACCMODE) | tracked->accessMode;
  return result;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  static OpenFunction next = nextSymbol<OpenFunction>("open");
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = modeArgument(flags, arguments);
  va_end(arguments);
  return openPath(path, flags, mode, next);
}

__attribute__((visibility("default"))) int open64(const char* path, int flags, ...) {
  static OpenFunction next = nextSymbol<OpenFunction>("open64");
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = modeArgument(flags, arguments);
  va_end(arguments);
  return openPath(path, flags, mode, next);
}

__attribute__((visibility("default"))) int __open_2(const char* path, int flags) {
  static OpenFunction next = nextSymbol<OpenFunction>("open");
  return openPath(path, flags, 0, next);
}

__attribute__((visibility("default"))) int __open64_2(const char* path, int flags) {
  static OpenFunction next = nextSymbol<OpenFunction>("open64");
  return openPath(path, flags, 0, next);
}

__attribute__((visibility("default"))) int openat(int directory, const char* path, int flags, ...) {
  static OpenatFunction next = nextSymbol<OpenatFunction>("openat");
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = modeArgument(flags, arguments);
  va_end(arguments);
  int kind = atDeviceOf(directory, path);
  if (kind != 0) return openDevice(static_cast<DeviceKind>(kind), flags);
  return next(directory, path, flags, mode);
}

__attribute__((visibility("default"))) int openat64(int directory, const char* path, int flags, ...) {
  static OpenatFunction next = nextSymbol<OpenatFunction>("openat64");
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = modeArgument(flags, arguments);
  va_end(arguments);
  int kind = atDeviceOf(directory, path);
  if (kind != 0) return openDevice(static_cast<DeviceKind>(kind), flags);
  return next(directory, path, flags, mode);
}

__attribute__((visibility("default"))) int close(int fd) {
  TrackedFd* tracked = trackedFd(fd);
  if (tracked != nullptr) forgetDevice(fd, *tracked);
  return realClose(fd);
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  static IoctlFunction next = nextSymbol<IoctlFunction>("ioctl");
  va_list arguments;
  va_start(arguments, request);
  unsigned long argument = va_arg(arguments, unsigned long);
  va_end(arguments);
  TrackedFd* tracked = trackedFd(fd);
  if (tracked != nullptr && tracked->kind == DeviceKind::demux) return demuxIoctl(fd, request, argument);
  return next(fd, request, argument);
}

__attribute__((visibility("default"))) ssize_t read(int fd, void* buffer, std::size_t count) {
  static ReadFunction next = nextSymbol<ReadFunction>("read");
  return readTracked(fd, buffer, count, next);
}

__attribute__((visibility("default"))) ssize_t __read_chk(int fd, void* buffer, std::size_t count, std::size_t) {
  static ReadFunction next = nextSymbol<ReadFunction>("read");
  return readTracked(fd, buffer, count, next);
}

__attribute__((visibility("default"))) int fcntl(int fd, int command, ...) {
  static FcntlFunction next = nextSymbol<FcntlFunction>("fcntl");
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  return fcntlTracked(fd, command, argument, next);
}

__attribute__((visibility("default"))) int fcntl64(int fd, int command, ...) {
  static FcntlFunction next = nextSymbol<FcntlFunction>("fcntl64");
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  return fcntlTracked(fd, command, argument, next);
}

}  // extern "C"
