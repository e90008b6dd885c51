/*
 * Opens, filters, starts and closes the demux device's filters, and keeps the table of them. An
 * appended entry is initialised closed (fd 0, counter -1); openDemuxEntry opens the demux device
 * and sets a section or PES filter chosen by the entry's type, startDemuxEntry starts it, and
 * destroyDemuxEntry stops and closes it. Slots are filled in order from the front and emptied from
 * the back, so the PMT entry appended first at a zap stays in slot 0.
 */
#include "service/demux_entry.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/config.h"
#include "config/log.h"
#include "psi/sdt.h"
#include "service/extra_pids.h"

namespace kv {
namespace {

constexpr const char* kDemuxDevice = "/dev/dvb/card0/demux1";

// A CA PMT message can list some two hundred streams.
RepeatedLine skippedLines{"demuxentry ... skipped", 8};

// With a mask of 0 every section passes; otherwise only those of `tableId`.
bool setSectionFilter(int fd, int pid, std::uint8_t tableId = 0, std::uint8_t tableMask = 0) {
  // Zeroing the record leaves filter and mask bytes 1 to 15, the timeout and the flags at 0, so at
  // most the first byte (the table id) is matched.
  DmxSectionFilterRecord record{};
  record.pid = static_cast<std::uint16_t>(pid);
  record.filter[0] = tableId;
  record.mask[0] = tableMask;
  return ioctl(fd, kDmxSetSectionFilter, &record) == 0;
}

bool setPesFilter(int fd, int pid) {
  DmxPesFilterRecord record{};
  record.pid = static_cast<std::uint16_t>(pid);
  // The PID is routed from the frontend input to the TS tap output with the immediate-start flag.
  record.input = kDmxInputFrontend;
  record.output = kDmxOutputTsTap;
  record.pesType = kDmxPesOther;
  record.flags = kDmxImmediateStart;
  return ioctl(fd, kDmxSetPesFilter, &record) == 0;
}

// Section entries pass every section (mask 0), service-table entries only table kSdtActualTableId,
// and every other type gets a PES filter; a video entry whose buffer size is refused gets no
// filter at all.
bool setFilter(const DemuxEntry& entry) {
  if (entry.type == DemuxEntryType::section) return setSectionFilter(entry.fd, entry.pid);
  if (entry.type == DemuxEntryType::serviceTable) return setSectionFilter(entry.fd, entry.pid, kSdtActualTableId, 0xFF);
  if (entry.type == DemuxEntryType::video) {
    const std::int32_t size = config().videodemuxbuffersize;
    logMessage("set videodemuxbuffersize %d\n", size);
    // The size itself is the argument, not its address.
    if (ioctl(entry.fd, kDmxSetBufferSize, static_cast<unsigned long>(size)) != 0) return false;
  }
  return setPesFilter(entry.fd, entry.pid);
}

DemuxEntryType entryTypeFor(ExtraPidKind kind) {
  switch (kind) {
    case ExtraPidKind::section:
      return DemuxEntryType::section;
    case ExtraPidKind::video:
      return DemuxEntryType::video;
    case ExtraPidKind::audio:
      return DemuxEntryType::audio;
    case ExtraPidKind::other:
      break;
  }
  return DemuxEntryType::other;
}

std::uint8_t streamTypeFor(ExtraPidKind kind) {
  // Only stored in the entry's streamType, which is for information; the values equal the kind's
  // own enum values.
  if (kind == ExtraPidKind::video) return 2;
  if (kind == ExtraPidKind::audio) return 4;
  return 0;
}

}  // namespace

void initDemuxEntry(DemuxEntry& entry, int pid, DemuxEntryType type, std::uint8_t streamType) {
  entry = DemuxEntry{0, pid, -1, type, streamType};
  logMessage("demuxentry inited %x of type %d\n", static_cast<unsigned>(pid), static_cast<int>(type));
}

int openDemuxEntry(DemuxEntry& entry) {
  entry.continuityCounter = 0;
  // An open entry keeps its filter: only its counter is reset, and the same descriptor is
  // returned.
  if (entry.fd > 0) return entry.fd;
  logMessage("open pes pid %x\n", static_cast<unsigned>(entry.pid));
  entry.fd = open(rootedPath(kDemuxDevice), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (entry.fd > 0 && setFilter(entry)) {
    logMessage("open pes pid %x => %d\n", static_cast<unsigned>(entry.pid), entry.fd);
    logFlush();
    return entry.fd;
  }
  // errno is saved first, since logMessage could change it.
  const int error = errno;
  // The one line that gives the PID in decimal: readers of the log look for it so.
  logMessage("open pes pid %d failed (%d) %s\n", entry.pid, entry.fd, std::strerror(error));
  // Whether open or setFilter failed, fd ends at 0, so the entry reads as closed and a later
  // destroy leaves it alone.
  if (entry.fd > 0) close(entry.fd);
  entry.fd = 0;
  logFlush();
  return -1;
}

int startDemuxEntry(DemuxEntry& entry) {
  logMessage("starting demuxentry %x\n", static_cast<unsigned>(entry.pid));
  if (entry.fd == 0) return -1;
  if (ioctl(entry.fd, kDmxStart) == 0) return 0;
  logMessage("can't start demux: %s\n", std::strerror(errno));
  return -1;
}

void destroyDemuxEntry(DemuxEntry& entry) {
  if (entry.fd == 0) return;
  logMessage("close pes fd %d\n", entry.fd);
  ioctl(entry.fd, kDmxStop);
  close(entry.fd);
  entry.continuityCounter = 0;
  entry.fd = 0;
}

std::span<DemuxEntry> demuxEntries(DemuxTable& table) { return {table.slots.data(), table.count}; }
std::span<const DemuxEntry> demuxEntries(const DemuxTable& table) { return {table.slots.data(), table.count}; }

DemuxEntry* appendDemuxEntry(DemuxTable& table, int pid, DemuxEntryType type, std::uint8_t streamType) {
  // With all 32 slots used the entry is dropped, and the line is bounded by skippedLines.
  if (table.count >= table.slots.size()) {
    logRepeated(skippedLines, "demuxentry %x of type %d skipped, all %zu demux entries in use\n",
               static_cast<unsigned>(pid), static_cast<int>(type), kDemuxEntrySlots);
    return nullptr;
  }
  // The slot may still hold an entry from an earlier zap; initDemuxEntry overwrites it whole.
  DemuxEntry& entry = table.slots[table.count++];
  initDemuxEntry(entry, pid, type, streamType);
  return &entry;
}

void destroyDemuxEntries(DemuxTable& table) {
  // count drops before each destroy, so the table never counts a destroyed entry.
  while (table.count > 0) {
    --table.count;
    destroyDemuxEntry(table.slots[table.count]);
  }
}

void closeDemuxDescriptors(DemuxTable& table) {
  for (DemuxEntry& entry : demuxEntries(table)) {
    const int fd = entry.fd;
    if (fd <= 0) continue;
    // The field is cleared before the system calls, so the entry already reads as closed while its
    // descriptor is being shut.
    entry.fd = 0;
    ioctl(fd, kDmxStop);
    close(fd);
  }
}

void appendExtraPidEntries(DemuxTable& table, std::span<const ExtraPid> extraPids) {
  // Each extra PID is appended after the service's entries; once the table is full the rest are
  // skipped one by one.
  for (const ExtraPid& extra : extraPids) {
    appendDemuxEntry(table, extra.pid, entryTypeFor(extra.kind), streamTypeFor(extra.kind));
  }
}

}  // namespace kv
