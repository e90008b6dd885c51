#include "process/stream_slots.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <span>

#include "config/log.h"
#include "config/runtime_folder.h"
#include "process/shutdown.h"

namespace kv {
namespace {

constexpr const char* kSlotFileName = "slots";

// A slot's record: four words in the file's first bytes (the locks on those bytes are advisory
// and unrelated). Written and read only by processes of this program on this machine, through
// one shared mapping each, so native words, each stored and loaded whole (atomic_ref): a reader
// never sees half a value. The holder id is stored last and cleared first.
enum RecordWord : std::size_t { holderPid, startTicksLow, startTicksHigh, lastTaken, wordsPerRecord };
constexpr std::size_t kRecordsSize = kMaxStreamSlots * wordsPerRecord * sizeof(std::uint32_t);
// Tenths of a second: the wrapping difference of two readings stays right for 13 years.
constexpr std::uint32_t kTicksPerSecond = 10;
constexpr long kGoneCheckStepNs = 10'000'000;

std::uint32_t tenthsNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint32_t>(now.tv_sec) * kTicksPerSecond +
         static_cast<std::uint32_t>(now.tv_nsec / (1'000'000'000 / kTicksPerSecond));
}

std::atomic_ref<std::uint32_t> recordWord(const StreamSlots& slots, int index, RecordWord word) {
  return std::atomic_ref<std::uint32_t>(slots.records[static_cast<std::size_t>(index) * wordsPerRecord + word]);
}

// Maps the records, first making the file long enough (it only grows). No mapping: nullptr.
std::uint32_t* mapRecords(int fd, const struct stat& status) {
  if (status.st_size < static_cast<off_t>(kRecordsSize) && ftruncate(fd, kRecordsSize) != 0) return nullptr;
  void* mapped = mmap(nullptr, kRecordsSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return mapped == MAP_FAILED ? nullptr : static_cast<std::uint32_t*>(mapped);
}

// Whether another description holds slot `index`.
bool heldElsewhere(int fd, int index) {
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = index;
  lock.l_len = 1;
  return fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

struct IdleHolder {
  int index = -1;
  InstanceAge holder;
  std::uint32_t idleTenths = 0;
};

// Of the first `count` slots held by other processes, the one whose recording's client has
// taken no byte for longest, if for at least kIdleHolderLimit.
IdleHolder findIdlestHolder(const StreamSlots& slots, int count) {
  IdleHolder idlest;
  const std::uint32_t now = tenthsNow();
  const auto limit = static_cast<std::uint32_t>(kIdleHolderLimit.count()) * kTicksPerSecond;
  for (int index = 0; index < count; ++index) {
    if (slots.held.test(static_cast<std::size_t>(index)) || !heldElsewhere(slots.fd, index)) continue;
    const auto pid = static_cast<pid_t>(recordWord(slots, index, holderPid).load());
    const std::uint64_t ticks = std::uint64_t{recordWord(slots, index, startTicksHigh).load()} << 32 |
                                recordWord(slots, index, startTicksLow).load();
    const std::uint32_t idle = now - recordWord(slots, index, lastTaken).load();
    // A record left by a holder that has gone, or a slot of the live stream (no record), is
    // nobody's to end.
    const InstanceAge holder{ticks, pid};
    if (idle < limit || idle <= idlest.idleTenths || !isRunningInstance(holder)) continue;
    idlest = {index, holder, idle};
  }
  return idlest;
}

enum class LockOutcome : std::uint8_t { done, heldElsewhere, failed };

// One byte, locked or unlocked for the open file description, never waiting.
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
  slots.records = mapRecords(fd, status);
  if (slots.records == nullptr) logMessage("stream slots: cannot map the holders' records: %s\n", std::strerror(errno));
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
        // The last holder's record is no longer true: nobody's until the new holder writes one.
        if (slots.records != nullptr) recordWord(slots, index, holderPid).store(0);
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
  if (slots.records != nullptr) munmap(slots.records, kRecordsSize);
  slots.records = nullptr;
  slots.recorded = -1;
  if (slots.fd >= 0) close(slots.fd);
  slots.fd = -1;
  slots.held.reset();
}

bool endIdlestHolder(StreamSlots& slots, int slotCount, std::chrono::steady_clock::time_point deadline) {
  if (slots.fd < 0 || slots.records == nullptr) return false;
  const IdleHolder idlest = findIdlestHolder(slots, std::clamp(slotCount, 0, kMaxStreamSlots));
  if (idlest.index < 0) return false;
  logMessage("stream slot %d: the recording of instance %d has taken no byte for %u.%u s, told to stop for this request\n",
             idlest.index, static_cast<int>(idlest.holder.pid), idlest.idleTenths / kTicksPerSecond,
             idlest.idleTenths % kTicksPerSecond);
  kill(idlest.holder.pid, SIGTERM);
  // Its slot comes free as it ends: the kernel drops the lock with its last descriptor.
  const timespec step{0, kGoneCheckStepNs};
  while (isRunningInstance(idlest.holder)) {
    if (signalCaught() || std::chrono::steady_clock::now() >= deadline) return false;
    nanosleep(&step, nullptr);
  }
  return true;
}

void recordSlotHolder(StreamSlots& slots, int index, const InstanceAge& holder) {
  if (slots.records == nullptr || index < 0 || index >= kMaxStreamSlots) return;
  slots.lastTakenStored = tenthsNow();
  recordWord(slots, index, startTicksLow).store(static_cast<std::uint32_t>(holder.startTicks));
  recordWord(slots, index, startTicksHigh).store(static_cast<std::uint32_t>(holder.startTicks >> 32));
  recordWord(slots, index, lastTaken).store(slots.lastTakenStored);
  recordWord(slots, index, holderPid).store(static_cast<std::uint32_t>(holder.pid));
  slots.recorded = index;
}

void noteClientTook(StreamSlots& slots) {
  if (slots.recorded < 0) return;
  const std::uint32_t now = tenthsNow();
  if (now == slots.lastTakenStored) return;
  slots.lastTakenStored = now;
  recordWord(slots, slots.recorded, lastTaken).store(now);
}

}  // namespace kv
