/*
 * Models the box's demux filters in a fixed array of slots. An open claims a slot. Ioctls decode
 * native parameter records into a filter and move it among allocated, set and running, and a close
 * or a lost connection frees the slot. Two per-PID counters track running filters: section filters
 * on a PID, and PES filters routing it to the DVR. With these the broadcast feed skips unwatched
 * PIDs in one lookup. Only startFilter and stopFilter move a filter into or out of running, and
 * they adjust the counters with it. Sections the filter's assembler completes come back through
 * deliverSection, which matches them, bounds them by buffer size and sends them on the filter's
 * socket.
 */
#include "demux_filters.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include "demux_settings.h"
#include "device_slot.h"
#include "sections.h"

namespace boxsim {

namespace {

// The five requests as this processor encodes them: write requests of type 'o' with the
// size of an int, whatever record they really carry.
constexpr unsigned long kStartRequest = _IOW('o', 41, int);
constexpr unsigned long kStopRequest = _IOW('o', 42, int);
constexpr unsigned long kSectionFilterRequest = _IOW('o', 43, int);
constexpr unsigned long kPesFilterRequest = _IOW('o', 44, int);
constexpr unsigned long kBufferSizeRequest = _IOW('o', 45, int);

// 44 = 2 pid + 16 filter + 16 mask + 2 alignment + 4 timeout + 4 flags; 20 = 2 pid + 2 alignment +
// four 4-byte fields.
constexpr std::size_t kSectionRecordSize = 44;
constexpr std::size_t kPesRecordSize = 20;
constexpr std::size_t kFilterBytes = 16;
constexpr std::uint32_t kFlagCheckCrc = 1;
constexpr std::uint32_t kFlagOneShot = 2;
constexpr std::uint32_t kFlagImmediateStart = 4;
// Any flag bit outside these three makes a set request fail with EINVAL.
constexpr std::uint32_t kKnownFlags = kFlagCheckCrc | kFlagOneShot | kFlagImmediateStart;
constexpr std::uint32_t kInputFrontend = 0;
constexpr std::uint32_t kOutputDecoder = 0;
constexpr std::uint32_t kOutputTsTap = 2;
constexpr std::uint32_t kPesTypeOther = 5;
constexpr std::uint16_t kMaxPid = 0x1FFF;

enum class FilterKind : std::uint8_t { none, section, pes };
// allocated: opened without parameters; set: parameters stored, nothing delivered; running:
// counted per PID and fed packets.
enum class FilterState : std::uint8_t { allocated, set, running };

struct SectionParameters {
  std::uint16_t pid = 0;
  std::array<std::uint8_t, kFilterBytes> filter{};
  std::array<std::uint8_t, kFilterBytes> mask{};
  std::uint32_t timeout = 0;
  std::uint32_t flags = 0;
};

struct PesParameters {
  std::uint16_t pid = 0;
  std::uint32_t input = 0;
  std::uint32_t output = 0;
  std::uint32_t pesType = 0;
  std::uint32_t flags = 0;
};

struct Filter : DeviceEndpoint {
  FilterKind kind = FilterKind::none;
  FilterState state = FilterState::allocated;
  SectionParameters section;
  PesParameters pes;
  std::size_t bufferSize = 0;
  SectionAssembler assembler;
  std::uint64_t sectionsDelivered = 0;
  std::uint64_t sectionsDropped = 0;
};

// Defaults apply until configureFilters runs; maxFilters is then capped at the array's capacity.
std::size_t maxFilters = DemuxSettings{}.maxFilters;
std::size_t sectionBufferSize = DemuxSettings{}.sectionBufferSize;
std::array<Filter, kMaxFilters> filters;
// Per PID: running PES filters that route it to the DVR, and running section filters.
std::array<std::uint16_t, kPidCount> dvrRoutes{};
std::array<std::uint16_t, kPidCount> sectionFilters{};

// memcpy reads the value without assuming the record bytes are aligned; the value keeps the byte
// order the program wrote.
std::uint16_t nativeU16(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint16_t value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

std::uint32_t nativeU32(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}

const char* kindName(FilterKind kind) {
  switch (kind) {
    case FilterKind::section:
      return "section";
    case FilterKind::pes:
      return "pes";
    case FilterKind::none:
      break;
  }
  return "none";
}

const char* stateName(FilterState state) {
  switch (state) {
    case FilterState::set:
      return "set";
    case FilterState::running:
      return "running";
    case FilterState::allocated:
      break;
  }
  return "allocated";
}

DeviceReply failure(int error) { return DeviceReply{-1, error}; }

// Only a running filter changes the counters, so stopping a filter that is not running does
// nothing. Kind and pid must still be the counted ones when this runs.
void stopFilter(Filter& filter) {
  if (filter.state != FilterState::running) return;
  filter.state = FilterState::set;
  if (filter.kind == FilterKind::pes && filter.pes.output == kOutputTsTap) --dvrRoutes[filter.pes.pid];
  if (filter.kind == FilterKind::section) --sectionFilters[filter.section.pid];
}

void startFilter(Filter& filter) {
  // Stopping first turns a start of a running filter into a restart: its count goes down, then up,
  // and the assembler is cleared.
  stopFilter(filter);
  filter.state = FilterState::running;
  if (filter.kind == FilterKind::pes && filter.pes.output == kOutputTsTap) ++dvrRoutes[filter.pes.pid];
  if (filter.kind == FilterKind::section) {
    resetSectionAssembler(filter.assembler);
    ++sectionFilters[filter.section.pid];
  }
}

void releaseFilter(Filter& filter) {
  stopFilter(filter);
  releaseEndpoint(filter);
  // Resetting to a default Filter gives the slot's next owner no kind, zero counters and zero
  // buffer size until claimFilter sets it.
  filter = Filter{};
}

// The section filter record: pid, 16 filter bytes, 16 mask bytes, 2 bytes of alignment,
// timeout and flags, in this processor's byte order.
DeviceReply setSectionFilter(Filter& filter, const DeviceRequest& request, JsonLine& line) {
  // Offsets: pid 0, filter 2–17, mask 18–33, alignment 34–35, timeout 36, flags 40.
  std::span<const std::uint8_t> record(request.record.data(), kSectionRecordSize);
  SectionParameters parameters;
  parameters.pid = nativeU16(record, 0);
  std::memcpy(parameters.filter.data(), record.data() + 2, kFilterBytes);
  std::memcpy(parameters.mask.data(), record.data() + 18, kFilterBytes);
  parameters.timeout = nativeU32(record, 36);
  parameters.flags = nativeU32(record, 40);
  // The record is logged before validation, so a rejected request still shows what was sent.
  jsonObjectBegin(line, "record");
  jsonInt(line, "pid", parameters.pid);
  jsonHex(line, "filter", parameters.filter);
  jsonHex(line, "mask", parameters.mask);
  jsonHex(line, "alignment", record.subspan(34, 2));
  jsonInt(line, "timeout", parameters.timeout);
  jsonInt(line, "flags", parameters.flags);
  jsonObjectEnd(line);
  if (parameters.pid > kMaxPid || (parameters.flags & ~kKnownFlags) != 0) return failure(EINVAL);
  // The old parameters are uncounted under the old PID before being overwritten. A rejected record
  // returns earlier and leaves the filter unchanged.
  stopFilter(filter);
  filter.kind = FilterKind::section;
  filter.section = parameters;
  filter.state = FilterState::set;
  // Without the immediate-start flag, the filter waits in set for a start request.
  if (parameters.flags & kFlagImmediateStart) startFilter(filter);
  return DeviceReply{0, 0};
}

// The PES filter record: pid, 2 bytes of alignment, input, output, PES type and flags.
DeviceReply setPesFilter(Filter& filter, const DeviceRequest& request, JsonLine& line) {
  std::span<const std::uint8_t> record(request.record.data(), kPesRecordSize);
  PesParameters parameters;
  parameters.pid = nativeU16(record, 0);
  parameters.input = nativeU32(record, 4);
  parameters.output = nativeU32(record, 8);
  parameters.pesType = nativeU32(record, 12);
  parameters.flags = nativeU32(record, 16);
  jsonObjectBegin(line, "record");
  jsonInt(line, "pid", parameters.pid);
  jsonHex(line, "alignment", record.subspan(2, 2));
  jsonInt(line, "input", parameters.input);
  jsonInt(line, "output", parameters.output);
  jsonInt(line, "pesType", parameters.pesType);
  jsonInt(line, "flags", parameters.flags);
  jsonObjectEnd(line);
  // Inputs other than the front end and outputs that deliver to the demux descriptor
  // itself are not offered by this box.
  bool outputKnown = parameters.output == kOutputDecoder || parameters.output == kOutputTsTap;
  if (parameters.pid > kMaxPid || parameters.input != kInputFrontend || !outputKnown ||
      parameters.pesType > kPesTypeOther || (parameters.flags & ~kKnownFlags) != 0)
    return failure(EINVAL);
  // Switching a section filter to PES parameters releases its section count on the old PID here.
  stopFilter(filter);
  filter.kind = FilterKind::pes;
  filter.pes = parameters;
  filter.state = FilterState::set;
  if (parameters.flags & kFlagImmediateStart) startFilter(filter);
  return DeviceReply{0, 0};
}

DeviceReply runRequest(Filter& filter, const DeviceRequest& request, JsonLine& line) {
  unsigned long code = static_cast<unsigned long>(request.request);
  if (code == kSectionFilterRequest || code == kPesFilterRequest) {
    // Set requests need their record copied from the program; otherwise they fail with EFAULT
    // before anything is read.
    if (request.argumentState != ArgumentState::copied) return failure(EFAULT);
    return code == kSectionFilterRequest ? setSectionFilter(filter, request, line)
                                         : setPesFilter(filter, request, line);
  }
  if (code == kStartRequest) {
    // A filter with no parameters cannot start. A stop always succeeds, because stopFilter ignores
    // filters that are not running.
    if (filter.kind == FilterKind::none) return failure(EINVAL);
    startFilter(filter);
    return DeviceReply{0, 0};
  }
  if (code == kStopRequest) {
    stopFilter(filter);
    return DeviceReply{0, 0};
  }
  if (code == kBufferSizeRequest) {
    // Passed by value; the box's int is the low 32 bits of the argument.
    std::uint32_t size = static_cast<std::uint32_t>(request.argument & 0xFFFFFFFFu);
    jsonInt(line, "value", size);
    if (size == 0) return failure(EINVAL);
    // The size bounds unread section bytes in deliverSection and may change only while the filter
    // is not running.
    if (filter.state == FilterState::running) return failure(EBUSY);
    filter.bufferSize = size;
    return DeviceReply{0, 0};
  }
  return failure(EINVAL);
}

bool sectionMatches(const SectionParameters& parameters, std::span<const std::uint8_t> section) {
  // Filter byte 0 applies to the table id, the others to the bytes after the length.
  for (std::size_t i = 0; i < kFilterBytes; ++i) {
    if (parameters.mask[i] == 0) continue;
    // Filter byte i ≥ 1 tests section byte i+2, skipping the two length bytes, so byte 1 tests
    // offset 3. A zero mask byte skips its position, and a section too short for a masked position
    // does not match.
    std::size_t at = i == 0 ? 0 : i + 2;
    if (at >= section.size()) return false;
    if (((section[at] ^ parameters.filter[i]) & parameters.mask[i]) != 0) return false;
  }
  // The MPEG-2 CRC taken over an intact section, trailing CRC included, is 0.
  if ((parameters.flags & kFlagCheckCrc) && crc32Mpeg2(section) != 0) return false;
  return true;
}

// The assembler's callback; `context` is the Filter that feedSectionFilters passed in.
void deliverSection(void* context, std::span<const std::uint8_t> section) {
  Filter& filter = *static_cast<Filter*>(context);
  if (filter.state != FilterState::running || !sectionMatches(filter.section, section)) return;
  // While overflowed(filter) holds, sections are counted as dropped without any attempt to send.
  if (overflowed(filter)) {
    ++filter.sectionsDropped;
    return;
  }
  // Bounds the bytes still unread at the program's end. With bufferSize 4096 and 4000 unread, a
  // 200-byte section gives 4200 > 4096, so it is dropped and the overflow is marked.
  bool fits = unreadBytes(filter.readerFd) + section.size() <= filter.bufferSize;
  if (!fits || send(filter.boxFd, section.data(), section.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
                   static_cast<ssize_t>(section.size())) {
    ++filter.sectionsDropped;
    markOverflow(filter, "demux", 1, false);
    return;
  }
  ++filter.sectionsDelivered;
  // A one-shot filter stops after one delivered section and needs another start request.
  if (filter.section.flags & kFlagOneShot) stopFilter(filter);
}

}  // namespace

void configureFilters(std::size_t maxCount, std::size_t sectionBuffer) {
  maxFilters = std::min(maxCount, kMaxFilters);
  sectionBufferSize = sectionBuffer;
}

DeviceReply claimFilter(int connection, const DeviceRequest& request, int boxFd, int readerFd, void* page) {
  // A refusal still hands the descriptors and page to refuseEndpoint, as the header requires.
  if (page == nullptr) return refuseEndpoint(boxFd, readerFd, page, ENOMEM);
  Filter* slot = slotsInUse(filters) < maxFilters ? freeSlot(filters) : nullptr;
  if (slot == nullptr) return refuseEndpoint(boxFd, readerFd, page, EMFILE);
  claimEndpoint(*slot, connection, request, boxFd, readerFd, page);
  // The configured size applies until a set_buffer_size request replaces it.
  slot->bufferSize = sectionBufferSize;
  // A successful open answers with the program's own descriptor number.
  return DeviceReply{request.programFd, 0};
}

const char* filterRequestName(unsigned long request) {
  if (request == kStartRequest) return "start";
  if (request == kStopRequest) return "stop";
  if (request == kSectionFilterRequest) return "set_section_filter";
  if (request == kPesFilterRequest) return "set_pes_filter";
  if (request == kBufferSizeRequest) return "set_buffer_size";
  return "unknown";
}

DeviceReply runFilterRequest(int connection, const DeviceRequest& request, JsonLine& line) {
  // The lookup uses the connection and the descriptor together, so another connection's filter
  // with the same number is never reached.
  Filter* filter = findSlot(filters, connection, request.programFd);
  return filter == nullptr ? failure(EBADF) : runRequest(*filter, request, line);
}

bool closeFilter(int connection, int programFd) { return releaseSlot(filters, connection, programFd, releaseFilter); }

int releaseFilters(int connection) { return releaseSlotsOf(filters, connection, releaseFilter); }

void feedSectionFilters(const Packet& packet) {
  const std::uint16_t pid = kv::TsReader{packet}.pid();
  // Packets on PIDs with no running section filter stop here, without scanning the slots.
  if (sectionFilters[pid] == 0) return;
  for (Filter& filter : filters)
    if (filter.inUse && filter.kind == FilterKind::section && filter.state == FilterState::running &&
        filter.section.pid == pid)
      feedSectionPacket(filter.assembler, packet, deliverSection, &filter);
}

void restartSections(std::uint16_t pid) {
  for (Filter& filter : filters)
    if (filter.inUse && filter.kind == FilterKind::section && filter.section.pid == pid) resetSectionAssembler(filter.assembler);
}

bool routedToDvr(std::uint16_t pid) { return dvrRoutes[pid] != 0; }

void appendFilterState(JsonLine& line) {
  jsonArrayBegin(line, "filters");
  for (const Filter& filter : filters) {
    if (!filter.inUse) continue;
    jsonObjectBegin(line, nullptr);
    jsonInt(line, "proc", filter.processId);
    jsonInt(line, "fd", filter.programFd);
    jsonString(line, "kind", kindName(filter.kind));
    jsonString(line, "state", stateName(filter.state));
    // Section filters report delivery counters and PES filters their output; an allocated filter
    // shows only the common fields.
    if (filter.kind == FilterKind::section) {
      jsonInt(line, "pid", filter.section.pid);
      jsonInt(line, "sections", static_cast<long long>(filter.sectionsDelivered));
      jsonInt(line, "sectionsDropped", static_cast<long long>(filter.sectionsDropped));
      jsonInt(line, "overflows", static_cast<long long>(filter.overflows));
    } else if (filter.kind == FilterKind::pes) {
      jsonInt(line, "pid", filter.pes.pid);
      jsonInt(line, "output", filter.pes.output);
    }
    jsonInt(line, "bufferSize", static_cast<long long>(filter.bufferSize));
    jsonObjectEnd(line);
  }
  jsonArrayEnd(line);
}

}  // namespace boxsim
