// boxsim's one event loop: an epoll set whose entries say which part owns a descriptor and
// which of its slots it is, and the monotonic clock its ticks run by. Parts add and remove
// their descriptors; main dispatches.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <span>

namespace boxsim {

enum class Source : std::uint32_t {
  signal,
  tick,
  deviceListener,
  deviceConnection,
  caListener,
  caClient,
  controlListener,
  controlClient,
};

bool createEventLoop();
bool watchFd(int fd, Source source, std::uint32_t index);
void unwatchFd(int fd);
// Returns the number of events (0 on a timeout or an interrupted wait).
int waitEvents(std::span<epoll_event> events, int timeoutMs);
std::uint64_t monotonicNs();

inline Source eventSource(const epoll_event& event) { return static_cast<Source>(event.data.u64 >> 32); }
inline std::uint32_t eventIndex(const epoll_event& event) {
  return static_cast<std::uint32_t>(event.data.u64 & 0xFFFFFFFFu);
}

}  // namespace boxsim
