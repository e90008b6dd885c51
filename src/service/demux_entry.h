// The demux filters of the current service: one DemuxEntry per filter of the box's demux
// device, in a table of 32 slots refilled at every zap (PMT entry first), with the device
// requests and the two native filter records. The live session holds the table and hands it
// to the CA PMT reader; the signal handler and cleanup reach it through process/shutdown.
#pragma once

#include <sys/ioctl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "service/extra_pids.h"

namespace kv {

// serviceTable: the SDT's section filter (`servicename`), on table 0x42 only, opened when the
// service streams; it is read for the channel's name, never taken for a PMT.
enum DemuxEntryType : std::int32_t { section = 0, audio = 1, video = 2, pcr = 3, other = 4, serviceTable = 5 };

struct DemuxEntry {
  int fd = 0;  // 0: not open (descriptor 0 is the client connection and never holds a filter)
  int pid = 0;
  // Of the next packet this program generates on the PID: -1 after init, 0 after open.
  int continuityCounter = -1;
  DemuxEntryType type = DemuxEntryType::section;
  std::uint8_t streamType = 0;  // for information only
};

inline constexpr std::size_t kDemuxEntrySlots = 32;

inline bool isOpenSection(const DemuxEntry& entry) { return entry.type == DemuxEntryType::section && entry.fd > 0; }
inline bool isOpenServiceTable(const DemuxEntry& entry) {
  return entry.type == DemuxEntryType::serviceTable && entry.fd > 0;
}

struct DemuxTable {
  std::array<DemuxEntry, kDemuxEntrySlots> slots{};
  std::uint8_t count = 0;
};

// The demux requests: write requests of type 'o' with a 4-byte argument, encoded by the
// platform's own rule (0x80046F29.. on the box's PowerPC and MIPS, 0x40046F29.. on x86 and ARM).
inline constexpr unsigned long kDmxStart = _IOW('o', 41, std::uint32_t);
inline constexpr unsigned long kDmxStop = _IOW('o', 42, std::uint32_t);
inline constexpr unsigned long kDmxSetSectionFilter = _IOW('o', 43, std::uint32_t);
inline constexpr unsigned long kDmxSetPesFilter = _IOW('o', 44, std::uint32_t);
inline constexpr unsigned long kDmxSetBufferSize = _IOW('o', 45, std::uint32_t);

// The device's own records, passed by address as native structures: the one place where
// the program hands the platform a struct instead of bytes.
struct DmxSectionFilterRecord {
  std::uint16_t pid;
  std::array<std::uint8_t, 16> filter;
  std::array<std::uint8_t, 16> mask;
  std::uint32_t timeout;
  std::uint32_t flags;
};
static_assert(sizeof(DmxSectionFilterRecord) == 44);
static_assert(offsetof(DmxSectionFilterRecord, filter) == 2);
static_assert(offsetof(DmxSectionFilterRecord, mask) == 18);
static_assert(offsetof(DmxSectionFilterRecord, timeout) == 36);
static_assert(offsetof(DmxSectionFilterRecord, flags) == 40);

struct DmxPesFilterRecord {
  std::uint16_t pid;
  std::uint32_t input;
  std::uint32_t output;
  std::uint32_t pesType;
  std::uint32_t flags;
};
static_assert(sizeof(DmxPesFilterRecord) == 20);
static_assert(offsetof(DmxPesFilterRecord, input) == 4);
static_assert(offsetof(DmxPesFilterRecord, output) == 8);
static_assert(offsetof(DmxPesFilterRecord, pesType) == 12);
static_assert(offsetof(DmxPesFilterRecord, flags) == 16);

inline constexpr std::uint32_t kDmxInputFrontend = 0;
inline constexpr std::uint32_t kDmxOutputTsTap = 2;
inline constexpr std::uint32_t kDmxPesOther = 5;
inline constexpr std::uint32_t kDmxImmediateStart = 4;

void initDemuxEntry(DemuxEntry& entry, int pid, DemuxEntryType type, std::uint8_t streamType);
// The descriptor, or -1 (the entry then stays closed); an open entry only gets its counter reset.
int openDemuxEntry(DemuxEntry& entry);
// 0, or -1 for a closed entry or a refused start.
int startDemuxEntry(DemuxEntry& entry);
// Stops and closes an open entry; a closed one is left alone.
void destroyDemuxEntry(DemuxEntry& entry);

// The used slots, PMT entry first.
std::span<DemuxEntry> demuxEntries(DemuxTable& table);
std::span<const DemuxEntry> demuxEntries(const DemuxTable& table);
// Appends and initialises an entry; a full table skips it with a log line naming PID and
// type, and returns nullptr.
DemuxEntry* appendDemuxEntry(DemuxTable& table, int pid, DemuxEntryType type, std::uint8_t streamType);
// Destroys every entry from the last to the first; the table is then empty.
void destroyDemuxEntries(DemuxTable& table);
// For the signal handler: stops and closes every open filter, with no log line and nothing
// but system calls; the entries stay in the table, closed.
void closeDemuxDescriptors(DemuxTable& table);
// The extra PIDs of the configuration and the URL, after the service's own entries.
void appendExtraPidEntries(DemuxTable& table, std::span<const ExtraPid> extraPids);

}  // namespace kv
