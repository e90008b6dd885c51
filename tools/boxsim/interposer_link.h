// libboxdev's link to boxsim: the device paths as KALVINTER_ROOT makes them, the C library's
// own functions behind the ones this library puts in front of them, and one request and its
// answer over boxsim's device socket.
#pragma once

#include <dlfcn.h>
#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <span>

#include "device_protocol.h"

namespace boxdev {

using OpenFunction = int (*)(const char*, int, ...);
using OpenatFunction = int (*)(int, const char*, int, ...);
using CloseFunction = int (*)(int);
using IoctlFunction = int (*)(int, unsigned long, ...);
using ReadFunction = ssize_t (*)(int, void*, std::size_t);
using FcntlFunction = int (*)(int, int, ...);

template <typename Function>
Function nextSymbol(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

int realClose(int fd);

// The device a path names: 0, or a boxsim::DeviceKind as an int.
int deviceOf(const char* path);
// A relative path names a device only when it is taken from the working directory.
int atDeviceOf(int directory, const char* path);

// Signals stay blocked for the whole exchange with boxsim: the program's signal handler
// closes demux descriptors, and must not interleave its own exchange with one in progress.
struct SignalBlock {
  sigset_t saved;
};
void blockSignals(SignalBlock& block);
void restoreSignals(const SignalBlock& block);

// One request and its answer; a broken connection answers EIO and is dropped.
boxsim::DeviceReply exchange(const boxsim::DeviceRequest& request, std::span<const int> passedFds);
boxsim::DeviceRequest requestFor(boxsim::DeviceOp op, boxsim::DeviceKind kind, int programFd);

}  // namespace boxdev
