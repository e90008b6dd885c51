// The descriptor sets of one pass of the event loop and the highest descriptor ever watched,
// up to which select looks. The loop owns them; the live session adds its descriptors.
#pragma once

#include <sys/select.h>

#include <algorithm>

namespace kv {

struct WatchSets {
  fd_set read;
  fd_set write;
  // Only grows during the process.
  int highest = -1;
};

inline void clearWatchSets(WatchSets& sets) {
  FD_ZERO(&sets.read);
  FD_ZERO(&sets.write);
}

// A descriptor outside the sets' range (or -1, none) is never watched.
inline void watchDescriptor(WatchSets& sets, fd_set& set, int fd) {
  if (fd < 0 || fd >= FD_SETSIZE) return;
  FD_SET(fd, &set);
  sets.highest = std::max(sets.highest, fd);
}

// After select: whether it reported the descriptor ready in the set.
inline bool isReady(const fd_set& set, int fd) { return fd >= 0 && fd < FD_SETSIZE && FD_ISSET(fd, &set); }

}  // namespace kv
