#include "demux.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "request_log.h"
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

constexpr std::size_t kSectionRecordSize = 44;
constexpr std::size_t kPesRecordSize = 20;
constexpr std::size_t kFilterBytes = 16;
constexpr std::uint32_t kFlagCheckCrc = 1;
constexpr std::uint32_t kFlagOneShot = 2;
constexpr std::uint32_t kFlagImmediateStart = 4;
constexpr std::uint32_t kKnownFlags = kFlagCheckCrc | kFlagOneShot | kFlagImmediateStart;
constexpr std::uint32_t kInputFrontend = 0;
constexpr std::uint32_t kOutputDecoder = 0;
constexpr std::uint32_t kOutputTsTap = 2;
constexpr std::uint32_t kPesTypeOther = 5;
constexpr std::uint16_t kMaxPid = 0x1FFF;
// One tick never stages more than this; the player splits larger catch-ups.
constexpr std::size_t kStagingPackets = 16384;

enum class FilterKind : std::uint8_t { none, section, pes };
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

// A device descriptor handed to a program: its connection, the program's descriptor number,
// the socket ends boxsim writes to and the program reads from, and the overflow flag the
// two share (set: the buffer was full, and nothing more is written until the reader reads).
struct DeviceEndpoint {
  bool inUse = false;
  int connection = -1;
  std::uint32_t processId = 0;
  int programFd = -1;
  int boxFd = -1;
  int readerFd = -1;
  DeviceOverflowPage* overflowPage = nullptr;
  std::uint64_t overflows = 0;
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

struct DvrReader : DeviceEndpoint {
  // Unread bytes when last asked, and bytes written since: together never less than what
  // is unread now, so the buffer is only measured when it might be full.
  std::size_t knownUnread = 0;
  std::size_t writtenSinceCheck = 0;
  std::uint64_t packetsDelivered = 0;
  std::uint64_t packetsDropped = 0;
};

DemuxSettings settings;
std::array<Filter, kMaxFilters> filters;
std::array<DvrReader, kMaxDvrReaders> dvrReaders;
// Per PID: running PES filters that route it to the DVR, and running section filters.
std::array<std::uint16_t, kPidCount> dvrRoutes{};
std::array<std::uint16_t, kPidCount> sectionFilters{};
std::array<Packet, kStagingPackets> staging;
std::size_t stagedCount = 0;
std::size_t dvrReaderLimit = 1;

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

const char* requestName(unsigned long request) {
  if (request == kStartRequest) return "start";
  if (request == kStopRequest) return "stop";
  if (request == kSectionFilterRequest) return "set_section_filter";
  if (request == kPesFilterRequest) return "set_pes_filter";
  if (request == kBufferSizeRequest) return "set_buffer_size";
  return "unknown";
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

void closeQuietly(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

Filter* findFilter(int connection, int programFd) {
  for (Filter& filter : filters)
    if (filter.inUse && filter.connection == connection && filter.programFd == programFd) return &filter;
  return nullptr;
}

DvrReader* findDvrReader(int connection, int programFd) {
  for (DvrReader& reader : dvrReaders)
    if (reader.inUse && reader.connection == connection && reader.programFd == programFd) return &reader;
  return nullptr;
}

std::size_t filtersInUse() {
  std::size_t count = 0;
  for (const Filter& filter : filters)
    if (filter.inUse) ++count;
  return count;
}

std::size_t unreadBytes(int readerFd) {
  int unread = 0;
  if (ioctl(readerFd, FIONREAD, &unread) != 0 || unread < 0) return 0;
  return static_cast<std::size_t>(unread);
}

void stopFilter(Filter& filter) {
  if (filter.state != FilterState::running) return;
  filter.state = FilterState::set;
  if (filter.kind == FilterKind::pes && filter.pes.output == kOutputTsTap) --dvrRoutes[filter.pes.pid];
  if (filter.kind == FilterKind::section) --sectionFilters[filter.section.pid];
}

void startFilter(Filter& filter) {
  stopFilter(filter);
  filter.state = FilterState::running;
  if (filter.kind == FilterKind::pes && filter.pes.output == kOutputTsTap) ++dvrRoutes[filter.pes.pid];
  if (filter.kind == FilterKind::section) {
    resetSectionAssembler(filter.assembler);
    ++sectionFilters[filter.section.pid];
  }
}

void takeEndpoint(DeviceEndpoint& endpoint, int connection, const DeviceRequest& request, int boxFd, int readerFd,
                  void* page) {
  endpoint.inUse = true;
  endpoint.connection = connection;
  endpoint.processId = request.processId;
  endpoint.programFd = request.programFd;
  endpoint.boxFd = boxFd;
  endpoint.readerFd = readerFd;
  endpoint.overflowPage = static_cast<DeviceOverflowPage*>(page);
}

void releaseEndpoint(DeviceEndpoint& endpoint) {
  closeQuietly(endpoint.boxFd);
  closeQuietly(endpoint.readerFd);
  if (endpoint.overflowPage != nullptr) munmap(endpoint.overflowPage, kOverflowPageSize);
}

void releaseFilter(Filter& filter) {
  stopFilter(filter);
  releaseEndpoint(filter);
  filter = Filter{};
}

void releaseDvrReader(DvrReader& reader) {
  releaseEndpoint(reader);
  reader = DvrReader{};
}

bool overflowed(const DeviceEndpoint& endpoint) {
  return endpoint.overflowPage->overflow.load(std::memory_order_acquire) != kOverflowNone;
}

// The buffer is full: the reader's next read fails with EOVERFLOW, and until then nothing
// more is written. The wake-up byte makes the descriptor readable even when the reader
// emptied it just now; the reader throws it away with the rest.
void markOverflow(DeviceEndpoint& endpoint, const char* device, std::size_t dropped, bool forced) {
  endpoint.overflowPage->overflow.store(kOverflowStarting, std::memory_order_release);
  std::uint8_t wake = 0;
  send(endpoint.boxFd, &wake, sizeof wake, MSG_DONTWAIT | MSG_NOSIGNAL);
  endpoint.overflowPage->overflow.store(kOverflowMarked, std::memory_order_release);
  ++endpoint.overflows;
  JsonLine& line = logScratch();
  logRecordBegin(line, "overflow");
  jsonString(line, "device", device);
  jsonInt(line, "proc", endpoint.processId);
  jsonInt(line, "fd", endpoint.programFd);
  jsonBool(line, "forced", forced);
  jsonInt(line, "dropped", static_cast<long long>(dropped));
  logRecordWrite(line);
}

void logDeviceIdentity(JsonLine& line, const char* device, int connection, const DeviceRequest& request) {
  jsonString(line, "device", device);
  jsonInt(line, "connection", connection);
  jsonInt(line, "proc", request.processId);
  jsonInt(line, "fd", request.programFd);
}

void logOutcome(JsonLine& line, const DeviceReply& reply) {
  jsonInt(line, "result", reply.result);
  jsonInt(line, "errno", reply.error);
  appendDeviceState(line);
  logRecordWrite(line);
}

DeviceReply failure(int error) { return DeviceReply{-1, error}; }

// Maps the page the interposer made for the descriptor; nullptr when it cannot.
void* mapOverflowPage(int pageFd) {
  void* page = mmap(nullptr, kOverflowPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, pageFd, 0);
  close(pageFd);
  return page == MAP_FAILED ? nullptr : page;
}

void refuseEndpoint(int boxFd, int readerFd, void* page) {
  close(boxFd);
  close(readerFd);
  if (page != nullptr) munmap(page, kOverflowPageSize);
}

// The section filter record: pid, 16 filter bytes, 16 mask bytes, 2 bytes of alignment,
// timeout and flags, in this processor's byte order.
DeviceReply setSectionFilter(Filter& filter, const DeviceRequest& request, JsonLine& line) {
  std::span<const std::uint8_t> record(request.record.data(), kSectionRecordSize);
  SectionParameters parameters;
  parameters.pid = nativeU16(record, 0);
  std::memcpy(parameters.filter.data(), record.data() + 2, kFilterBytes);
  std::memcpy(parameters.mask.data(), record.data() + 18, kFilterBytes);
  parameters.timeout = nativeU32(record, 36);
  parameters.flags = nativeU32(record, 40);
  jsonObjectBegin(line, "record");
  jsonInt(line, "pid", parameters.pid);
  jsonHex(line, "filter", parameters.filter);
  jsonHex(line, "mask", parameters.mask);
  jsonHex(line, "alignment", record.subspan(34, 2));
  jsonInt(line, "timeout", parameters.timeout);
  jsonInt(line, "flags", parameters.flags);
  jsonObjectEnd(line);
  if (parameters.pid > kMaxPid || (parameters.flags & ~kKnownFlags) != 0) return failure(EINVAL);
  stopFilter(filter);
  filter.kind = FilterKind::section;
  filter.section = parameters;
  filter.state = FilterState::set;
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
    if (request.argumentState != ArgumentState::copied) return failure(EFAULT);
    return code == kSectionFilterRequest ? setSectionFilter(filter, request, line)
                                         : setPesFilter(filter, request, line);
  }
  if (code == kStartRequest) {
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
    std::size_t at = i == 0 ? 0 : i + 2;
    if (at >= section.size()) return false;
    if (((section[at] ^ parameters.filter[i]) & parameters.mask[i]) != 0) return false;
  }
  if ((parameters.flags & kFlagCheckCrc) && crc32Mpeg2(section) != 0) return false;
  return true;
}

void deliverSection(void* context, std::span<const std::uint8_t> section) {
  Filter& filter = *static_cast<Filter*>(context);
  if (filter.state != FilterState::running || !sectionMatches(filter.section, section)) return;
  if (overflowed(filter)) {
    ++filter.sectionsDropped;
    return;
  }
  bool fits = unreadBytes(filter.readerFd) + section.size() <= filter.bufferSize;
  if (!fits || send(filter.boxFd, section.data(), section.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
                   static_cast<ssize_t>(section.size())) {
    ++filter.sectionsDropped;
    markOverflow(filter, "demux", 1, false);
    return;
  }
  ++filter.sectionsDelivered;
  if (filter.section.flags & kFlagOneShot) stopFilter(filter);
}

// As the driver's buffer does, the reader's takes packets while they fit and none after
// it is full, until the reader has seen the EOVERFLOW.
void writeDvr(DvrReader& reader, std::span<const std::uint8_t> bytes) {
  if (overflowed(reader)) {
    reader.packetsDropped += bytes.size() / kPacketSize;
    return;
  }
  std::size_t room = bytes.size();
  if (reader.knownUnread + reader.writtenSinceCheck + bytes.size() > settings.dvrBufferSize) {
    reader.knownUnread = unreadBytes(reader.readerFd);
    reader.writtenSinceCheck = 0;
    std::size_t free = reader.knownUnread < settings.dvrBufferSize ? settings.dvrBufferSize - reader.knownUnread : 0;
    room = std::min(room, free / kPacketSize * kPacketSize);
  }
  std::size_t sent = 0;
  if (room > 0) {
    ssize_t n = send(reader.boxFd, bytes.data(), room, MSG_DONTWAIT | MSG_NOSIGNAL);
    sent = n > 0 ? static_cast<std::size_t>(n) : 0;
    reader.writtenSinceCheck += sent;
    reader.packetsDelivered += sent / kPacketSize;
  }
  // Packets that did not fit, or a write the socket cut short (the reader's interposer never
  // hands out the torn packet).
  if (sent < bytes.size()) {
    std::size_t dropped = (bytes.size() - sent + kPacketSize - 1) / kPacketSize;
    reader.packetsDropped += dropped;
    markOverflow(reader, "dvr", dropped, false);
  }
}

}  // namespace

void configureDemux(const DemuxSettings& chosen) {
  settings = chosen;
  if (settings.maxFilters > kMaxFilters) settings.maxFilters = kMaxFilters;
}

DeviceReply openDemuxFilter(int connection, const DeviceRequest& request, int boxFd, int readerFd, int pageFd) {
  DeviceReply reply{-1, EMFILE};
  void* page = mapOverflowPage(pageFd);
  Filter* slot = nullptr;
  if (filtersInUse() < settings.maxFilters)
    for (Filter& filter : filters)
      if (!filter.inUse) {
        slot = &filter;
        break;
      }
  if (page == nullptr) reply = failure(ENOMEM);
  if (reply.error == EMFILE && slot != nullptr) {
    takeEndpoint(*slot, connection, request, boxFd, readerFd, page);
    slot->bufferSize = settings.sectionBufferSize;
    reply = DeviceReply{request.programFd, 0};
  } else {
    refuseEndpoint(boxFd, readerFd, page);
  }
  JsonLine& line = logScratch();
  logRecordBegin(line, "open");
  logDeviceIdentity(line, "demux", connection, request);
  jsonInt(line, "flags", request.openFlags);
  logOutcome(line, reply);
  return reply;
}

DeviceReply demuxRequest(int connection, const DeviceRequest& request) {
  JsonLine& line = logScratch();
  logRecordBegin(line, "ioctl");
  logDeviceIdentity(line, "demux", connection, request);
  char code[24];
  std::snprintf(code, sizeof code, "0x%llx", static_cast<unsigned long long>(request.request));
  jsonString(line, "request", code);
  jsonString(line, "name", requestName(static_cast<unsigned long>(request.request)));
  jsonInt(line, "number", static_cast<long long>(_IOC_NR(request.request)));
  if (request.recordLength > 0 && request.argumentState == ArgumentState::copied)
    jsonHex(line, "raw", std::span<const std::uint8_t>(request.record.data(), request.recordLength));
  Filter* filter = findFilter(connection, request.programFd);
  DeviceReply reply = filter == nullptr ? failure(EBADF) : runRequest(*filter, request, line);
  logOutcome(line, reply);
  return reply;
}

DeviceReply openDvrReader(int connection, const DeviceRequest& request, int boxFd, int readerFd, int pageFd) {
  DeviceReply reply{-1, EMFILE};
  void* page = mapOverflowPage(pageFd);
  DvrReader* slot = nullptr;
  std::size_t readers = 0;
  for (DvrReader& reader : dvrReaders) {
    if (reader.inUse) ++readers;
    else if (slot == nullptr) slot = &reader;
  }
  // The box's DVR is read here, never written into, and by one reader at a time.
  if ((request.openFlags & O_ACCMODE) != O_RDONLY) reply = failure(EACCES);
  else if (readers >= dvrReaderLimit) reply = failure(EBUSY);
  if (page == nullptr) reply = failure(ENOMEM);
  if (reply.error == EMFILE && slot != nullptr) {
    takeEndpoint(*slot, connection, request, boxFd, readerFd, page);
    // A writer's buffer counts kernel overhead too (most for small writes at low rates);
    // leave room so that the reader's buffer size is what limits, not the socket.
    // The kernel takes at most half of INT_MAX.
    int room = static_cast<int>(std::min<std::size_t>(settings.dvrBufferSize * 8 + (1 << 20), INT_MAX / 2));
    if (setsockopt(boxFd, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0)
      setsockopt(boxFd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    reply = DeviceReply{request.programFd, 0};
  } else {
    refuseEndpoint(boxFd, readerFd, page);
  }
  JsonLine& line = logScratch();
  logRecordBegin(line, "open");
  logDeviceIdentity(line, "dvr", connection, request);
  jsonInt(line, "flags", request.openFlags);
  logOutcome(line, reply);
  return reply;
}

DeviceReply closeDevice(int connection, const DeviceRequest& request) {
  DeviceReply reply = failure(EBADF);
  if (request.device == DeviceKind::demux) {
    if (Filter* filter = findFilter(connection, request.programFd)) {
      releaseFilter(*filter);
      reply = DeviceReply{0, 0};
    }
  } else if (DvrReader* reader = findDvrReader(connection, request.programFd)) {
    releaseDvrReader(*reader);
    reply = DeviceReply{0, 0};
  }
  JsonLine& line = logScratch();
  logRecordBegin(line, "close");
  logDeviceIdentity(line, request.device == DeviceKind::demux ? "demux" : "dvr", connection, request);
  logOutcome(line, reply);
  return reply;
}

void releaseConnection(int connection, std::uint32_t processId) {
  int released = 0;
  for (Filter& filter : filters)
    if (filter.inUse && filter.connection == connection) {
      releaseFilter(filter);
      ++released;
    }
  for (DvrReader& reader : dvrReaders)
    if (reader.inUse && reader.connection == connection) {
      releaseDvrReader(reader);
      ++released;
    }
  JsonLine& line = logScratch();
  logRecordBegin(line, "process-gone");
  jsonInt(line, "connection", connection);
  jsonInt(line, "proc", processId);
  jsonInt(line, "released", released);
  appendDeviceState(line);
  logRecordWrite(line);
}

void feedDemux(std::span<const Packet> packets) {
  for (const Packet& packet : packets) {
    std::uint16_t pid = packetPid(packet);
    if (sectionFilters[pid] != 0)
      for (Filter& filter : filters)
        if (filter.inUse && filter.kind == FilterKind::section && filter.state == FilterState::running &&
            filter.section.pid == pid)
          feedSectionPacket(filter.assembler, packet, deliverSection, &filter);
    if (dvrRoutes[pid] != 0) {
      if (stagedCount == staging.size()) flushDvr();
      staging[stagedCount++] = packet;
    }
  }
}

void flushDvr() {
  if (stagedCount == 0) return;
  std::span<const std::uint8_t> bytes(staging[0].data(), stagedCount * kPacketSize);
  for (DvrReader& reader : dvrReaders)
    if (reader.inUse) writeDvr(reader, bytes);
  stagedCount = 0;
}

int forceDvrOverflow() {
  int count = 0;
  for (DvrReader& reader : dvrReaders) {
    if (!reader.inUse) continue;
    ++count;
    if (!overflowed(reader)) markOverflow(reader, "dvr", 0, true);
  }
  return count;
}

void setDvrReaderLimit(std::size_t limit) { dvrReaderLimit = std::clamp<std::size_t>(limit, 1, kMaxDvrReaders); }

void appendDeviceState(JsonLine& line) {
  jsonArrayBegin(line, "filters");
  for (const Filter& filter : filters) {
    if (!filter.inUse) continue;
    jsonObjectBegin(line, nullptr);
    jsonInt(line, "proc", filter.processId);
    jsonInt(line, "fd", filter.programFd);
    jsonString(line, "kind", kindName(filter.kind));
    jsonString(line, "state", stateName(filter.state));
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
  jsonArrayBegin(line, "dvr");
  for (const DvrReader& reader : dvrReaders) {
    if (!reader.inUse) continue;
    jsonObjectBegin(line, nullptr);
    jsonInt(line, "proc", reader.processId);
    jsonInt(line, "fd", reader.programFd);
    jsonInt(line, "delivered", static_cast<long long>(reader.packetsDelivered));
    jsonInt(line, "dropped", static_cast<long long>(reader.packetsDropped));
    jsonInt(line, "overflows", static_cast<long long>(reader.overflows));
    jsonObjectEnd(line);
  }
  jsonArrayEnd(line);
}

}  // namespace boxsim
