#include "process/stream_slots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "config/log.h"
#include "config/runtime_folder.h"

namespace kv {
namespace {

constexpr const char* kSlotFileName = "slots";

enum class LockOutcome : std::uint8_t { done, heldElsewhere, failed };

// One byte, locked or unlocked for the open file description, never waiting. Locks may lie
// past the end of the file: it stays empty.
LockOutcome setByteLock(int fd, int index, short type) {
  struct flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = index;
  lock.l_len = 1;
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return LockOutcome::done;
  if (errno == EAGAIN || errno == EACCES) return LockOutcome::heldElsewhere;
  logMessage("stream slot %d: lock failed: %s\n", index, std::strerror(errno));
  return LockOutcome::failed;
}

}  // namespace

bool openStreamSlots(StreamSlots& slots, int folderFd) {
  closeStreamSlots(slots);
  // Not blocking: a FIFO put in its place must not hold the process before the check below.
  const int fd = openat(folderFd, kSlotFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    logMessage("stream slots: cannot open %s/%s: %s\n", runtimeFolderPath(), kSlotFileName, std::strerror(errno));
    return false;
  }
  struct stat status{};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != geteuid()) {
    logMessage("stream slots: %s/%s is not a regular file of this user\n", runtimeFolderPath(), kSlotFileName);
    close(fd);
    return false;
  }
  slots.fd = fd;
  return true;
}

std::optional<int> takeStreamSlot(StreamSlots& slots, int slotCount) {
  if (slots.fd < 0) return std::nullopt;
  const int count = std::clamp(slotCount, 0, kMaxStreamSlots);
  for (int index = 0; index < count; ++index) {
    if (slots.held.test(static_cast<std::size_t>(index))) continue;
    switch (setByteLock(slots.fd, index, F_WRLCK)) {
      case LockOutcome::done:
        slots.held.set(static_cast<std::size_t>(index));
        return index;
      case LockOutcome::heldElsewhere:
        continue;
      case LockOutcome::failed:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

void releaseStreamSlot(StreamSlots& slots, int index) {
  if (slots.fd < 0 || index < 0 || index >= kMaxStreamSlots || !slots.held.test(static_cast<std::size_t>(index))) return;
  setByteLock(slots.fd, index, F_UNLCK);
  slots.held.reset(static_cast<std::size_t>(index));
}

void closeStreamSlots(StreamSlots& slots) {
  if (slots.fd >= 0) close(slots.fd);
  slots.fd = -1;
  slots.held.reset();
}

}  // namespace kv
