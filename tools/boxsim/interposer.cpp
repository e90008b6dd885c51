// The box's demux and DVR devices inside the program: preloaded with LD_PRELOAD, this library
// serves open() of the demux and DVR paths (as KALVINTER_ROOT makes them), ioctl() on demux
// descriptors and close(); each call is answered by boxsim over a Unix socket. The program
// gets real socket descriptors, so select and fcntl work on them unchanged; read() is shaped
// as the driver's: whole DVR packets, sections handed out across smaller reads, and the one
// EOVERFLOW after an overflow. Every other call, and every call on another descriptor, goes
// straight to the C library. Here the entry points; the link to boxsim, the tracked
// descriptors and the reads each have a file of their own.
#include <fcntl.h>
#include <sys/types.h>

#include <cstdarg>
#include <cstddef>

#include "interposed_devices.h"
#include "interposed_reads.h"
#include "interposer_link.h"

namespace {

using boxdev::FcntlFunction;
using boxdev::IoctlFunction;
using boxdev::OpenatFunction;
using boxdev::OpenFunction;
using boxdev::ReadFunction;
using boxdev::TrackedFd;
using boxdev::nextSymbol;
using boxsim::DeviceKind;

int openPath(const char* path, int flags, mode_t mode, OpenFunction next) {
  int kind = boxdev::deviceOf(path);
  if (kind != 0) return boxdev::openDevice(static_cast<DeviceKind>(kind), flags);
  return next(path, flags, mode);
}

mode_t modeArgument(int flags, va_list arguments) {
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) return static_cast<mode_t>(va_arg(arguments, int));
  return 0;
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
  int kind = boxdev::atDeviceOf(directory, path);
  if (kind != 0) return boxdev::openDevice(static_cast<DeviceKind>(kind), flags);
  return next(directory, path, flags, mode);
}

__attribute__((visibility("default"))) int openat64(int directory, const char* path, int flags, ...) {
  static OpenatFunction next = nextSymbol<OpenatFunction>("openat64");
  va_list arguments;
  va_start(arguments, flags);
  mode_t mode = modeArgument(flags, arguments);
  va_end(arguments);
  int kind = boxdev::atDeviceOf(directory, path);
  if (kind != 0) return boxdev::openDevice(static_cast<DeviceKind>(kind), flags);
  return next(directory, path, flags, mode);
}

__attribute__((visibility("default"))) int close(int fd) {
  TrackedFd* tracked = boxdev::trackedFd(fd);
  if (tracked != nullptr) boxdev::forgetDevice(fd, *tracked);
  return boxdev::realClose(fd);
}

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...) {
  static IoctlFunction next = nextSymbol<IoctlFunction>("ioctl");
  va_list arguments;
  va_start(arguments, request);
  unsigned long argument = va_arg(arguments, unsigned long);
  va_end(arguments);
  TrackedFd* tracked = boxdev::trackedFd(fd);
  if (tracked != nullptr && tracked->kind == DeviceKind::demux) return boxdev::demuxIoctl(fd, request, argument);
  return next(fd, request, argument);
}

__attribute__((visibility("default"))) ssize_t read(int fd, void* buffer, std::size_t count) {
  static ReadFunction next = nextSymbol<ReadFunction>("read");
  return boxdev::readTracked(fd, buffer, count, next);
}

__attribute__((visibility("default"))) ssize_t __read_chk(int fd, void* buffer, std::size_t count, std::size_t) {
  static ReadFunction next = nextSymbol<ReadFunction>("read");
  return boxdev::readTracked(fd, buffer, count, next);
}

__attribute__((visibility("default"))) int fcntl(int fd, int command, ...) {
  static FcntlFunction next = nextSymbol<FcntlFunction>("fcntl");
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  return boxdev::fcntlTracked(fd, command, argument, next);
}

__attribute__((visibility("default"))) int fcntl64(int fd, int command, ...) {
  static FcntlFunction next = nextSymbol<FcntlFunction>("fcntl64");
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  return boxdev::fcntlTracked(fd, command, argument, next);
}

}  // extern "C"
