/*
 * Wraps one process-wide epoll set. Each watched descriptor carries its owner and slot in the
 * event's 64-bit data, the source in the high 32 bits and the index in the low 32, which
 * eventSource and eventIndex unpack. createEventLoop must run before any watchFd.
 */
#include "event_loop.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace boxsim {

namespace {

int epollFd = -1;

}  // namespace

bool createEventLoop() {
  epollFd = epoll_create1(EPOLL_CLOEXEC);
  return epollFd >= 0;
}

bool watchFd(int fd, Source source, std::uint32_t index) {
  epoll_event event{};
  event.events = EPOLLIN;
  // For example, deviceConnection (3) with index 5 packs as 0x0000000300000005.
  event.data.u64 = static_cast<std::uint64_t>(source) << 32 | index;
  return epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event) == 0;
}

void unwatchFd(int fd) { epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr); }

int waitEvents(std::span<epoll_event> events, int timeoutMs) {
  int n = epoll_wait(epollFd, events.data(), static_cast<int>(events.size()), timeoutMs);
  // A failed wait, such as one interrupted by a signal, counts as no events.
  return n < 0 ? 0 : n;
}

std::uint64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace boxsim
