/*
 * Loads a transport stream file into memory and prepares it for looped playback. readPackets
 * aligns on sync bytes and keeps whole packets. findServices reassembles the PAT, each PMT and the
 * SDT into the service table. measurePcrRate derives the stream's own rate from the first PID
 * carrying PCRs, while measureLapShift and findTimestamps record what each lap must change. At
 * every wrap, advanceLap rewrites continuity counters, PCRs and PES times in place so the repeat
 * reads as one running stream. loadStream must run first.
 */
#include "stream_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "sections.h"

namespace boxsim {

namespace {

// 2^20 = 1,048,576 packets.
constexpr std::size_t kMaxPackets = 1u << 20;
constexpr std::uint16_t kPatPid = 0x0000;
constexpr std::uint16_t kSdtPid = 0x0011;
// A PCR is a 33-bit base times 300 plus a 9-bit extension below 300, so its value wraps at 2^33 ×
// 300.
constexpr std::uint64_t kPcrModulus = (1ull << 33) * 300;

std::vector<Packet> packets;
std::array<Service, kMaxServices> services;
std::size_t serviceCount = 0;
std::uint64_t pcrRate = 0;
// Per PID: what a lap adds to the continuity counter so that the next lap goes on from it.
std::array<std::uint8_t, kPidCount> lapShift{};

// Where the stream carries time: PCRs in adaptation fields, PTS and DTS in PES headers.
// Each lap moves them on by the lap's duration, so that a player sees time run on.
enum class TimestampKind : std::uint8_t { pcr, pesTime };
// A packet index, the byte offset of the field within that packet, and the field's format.
struct TimestampSite {
  std::uint32_t packet;
  std::uint8_t offset;
  TimestampKind kind;
};
std::vector<TimestampSite> timestampSites;
// The time one lap takes at pcrRate, in 27 MHz ticks. It stays 0 when no rate was measured.
std::uint64_t lapDuration27MHz = 0;

bool readPackets(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "boxsim: cannot open %s: %s\n", path, std::strerror(errno));
    return false;
  }
  struct stat info {};
  // The file may hold at most kMaxPackets + 1 packets' worth of bytes.
  if (fstat(fd, &info) != 0 || info.st_size <= 0 ||
      static_cast<std::uint64_t>(info.st_size) > kMaxPackets * kPacketSize + kPacketSize) {
    std::fprintf(stderr, "boxsim: %s is empty or larger than %zu packets\n", path, kMaxPackets);
    close(fd);
    return false;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t have = 0;
  while (have < bytes.size()) {
    ssize_t n = read(fd, bytes.data() + have, bytes.size() - have);
    // A short read ends the loop; only the first `have` bytes are used below.
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  close(fd);

  // The first place where three sync bytes follow each other a packet apart starts the stream;
  // after it, only packets that start with a sync byte are kept.
  std::size_t start = 0;
  // When no three sync bytes are found, `start` stops where fewer than three packets remain. From
  // there, only single packets starting with a sync byte are kept. A file shorter than three
  // packets is scanned from 0.
  while (start + 3 * kPacketSize <= have &&
         !(bytes[start] == kSyncByte && bytes[start + kPacketSize] == kSyncByte &&
           bytes[start + 2 * kPacketSize] == kSyncByte))
    ++start;
  std::size_t skipped = 0;
  packets.reserve((have - std::min(start, have)) / kPacketSize);
  for (std::size_t at = start; at + kPacketSize <= have; at += kPacketSize) {
    // A packet without a sync byte is skipped whole. The scan keeps the alignment found above and
    // does not search for a new one.
    if (bytes[at] != kSyncByte) {
      ++skipped;
      continue;
    }
    Packet& packet = packets.emplace_back();
    std::memcpy(packet.data(), bytes.data() + at, kPacketSize);
  }
  if (skipped > 0) std::fprintf(stderr, "boxsim: %zu packets of %s without sync byte skipped\n", skipped, path);
  if (packets.empty()) {
    std::fprintf(stderr, "boxsim: %s holds no transport stream packets\n", path);
    return false;
  }
  return true;
}

bool sectionValid(std::span<const std::uint8_t> section, std::uint8_t tableId) {
  // A correct CRC32/MPEG-2 over the section including its CRC field gives 0. The 12-byte minimum
  // covers the 8-byte header and the 4-byte CRC.
  return section.size() >= 12 && section[0] == tableId && crc32Mpeg2(section) == 0;
}

// Only the first valid PAT is used. Its 4-byte entries run from byte 8 up to the CRC. Program 0 is
// skipped, and each service is named by its program number until the SDT gives a name.
void takePat(void* context, std::span<const std::uint8_t> section) {
  bool& found = *static_cast<bool*>(context);
  if (found || !sectionValid(section, 0x00)) return;
  found = true;
  // Each entry must end before the CRC. The size is at least 12, so `size() - 4` cannot wrap.
  for (std::size_t at = 8; at + 4 <= section.size() - 4 && serviceCount < kMaxServices; at += 4) {
    std::uint16_t programNumber = getU16(section, at);
    if (programNumber == 0) continue;
    Service& service = services[serviceCount++];
    service.programNumber = programNumber;
    service.pmtPid = getU16(section, at + 2) & 0x1FFF;
    std::snprintf(service.name.data(), service.name.size(), "%u", programNumber);
  }
}

void takePmt(void* context, std::span<const std::uint8_t> section) {
  Service& service = *static_cast<Service*>(context);
  // A nonzero pmtLength marks the PMT as taken, so later copies are ignored. Bytes 3–4 must carry
  // this service's program number.
  if (service.pmtLength != 0 || !sectionValid(section, 0x02) || section.size() > kMaxPmtSize) return;
  if (getU16(section, 3) != service.programNumber) return;
  std::memcpy(service.pmtSection.data(), section.data(), section.size());
  service.pmtLength = section.size();
}

// Walks descriptors as tag, length, data. Example for tag 0x48: type, 3, "Prv", 4, "News" gives
// providerLength 3, nameLength at data[5] = 4, and the name at data[6..9]. Bytes outside printable
// ASCII, quotes and backslashes are dropped. If nothing is kept, the old name stays. Every service
// with this program number is renamed.
void takeServiceName(std::uint16_t serviceId, std::span<const std::uint8_t> descriptors) {
  std::size_t at = 0;
  while (at + 2 <= descriptors.size()) {
    std::uint8_t tag = descriptors[at];
    std::size_t length = descriptors[at + 1];
    if (at + 2 + length > descriptors.size()) return;
    std::span<const std::uint8_t> data = descriptors.subspan(at + 2, length);
    at += 2 + length;
    if (tag != 0x48 || data.size() < 2) continue;
    std::size_t providerLength = data[1];
    if (2 + providerLength + 1 > data.size()) return;
    std::size_t nameLength = data[2 + providerLength];
    if (3 + providerLength + nameLength > data.size()) return;
    std::span<const std::uint8_t> name = data.subspan(3 + providerLength, nameLength);
    for (std::size_t i = 0; i < serviceCount; ++i) {
      if (services[i].programNumber != serviceId) continue;
      std::size_t n = std::min(name.size(), services[i].name.size() - 1);
      std::size_t kept = 0;
      for (std::size_t c = 0; c < n; ++c)
        if (name[c] >= 0x20 && name[c] < 0x7F && name[c] != '"' && name[c] != '\\') services[i].name[kept++] = static_cast<char>(name[c]);
      if (kept > 0) services[i].name[kept] = '\0';
    }
  }
}

void takeSdt(void* context, std::span<const std::uint8_t> section) {
  bool& found = *static_cast<bool*>(context);
  if (found || !sectionValid(section, 0x42)) return;
  found = true;
  // The CRC's four bytes are excluded from the service loop.
  std::size_t end = section.size() - 4;
  std::size_t at = 11;
  // Each entry: service_id (2 bytes), one flag byte, then 2 bytes whose low 12 bits are the
  // descriptor loop length.
  while (at + 5 <= end) {
    std::uint16_t serviceId = getU16(section, at);
    std::size_t loopLength = getU16(section, at + 3) & 0x0FFF;
    if (at + 5 + loopLength > end) return;
    takeServiceName(serviceId, section.subspan(at + 5, loopLength));
    at += 5 + loopLength;
  }
}

// The PAT comes first because it supplies the PMT PIDs, and the SDT comes last so its names
// replace the defaults. Between PIDs the assembler is reset, because its state belongs to one PID.
void findServices() {
  SectionAssembler assembler;
  bool patFound = false;
  for (const Packet& packet : packets)
    if (kv::TsReader{packet}.pid() == kPatPid) feedSectionPacket(assembler, packet, takePat, &patFound);
  for (std::size_t i = 0; i < serviceCount; ++i) {
    resetSectionAssembler(assembler);
    for (const Packet& packet : packets)
      if (kv::TsReader{packet}.pid() == services[i].pmtPid) feedSectionPacket(assembler, packet, takePmt, &services[i]);
  }
  resetSectionAssembler(assembler);
  bool sdtFound = false;
  for (const Packet& packet : packets)
    if (kv::TsReader{packet}.pid() == kSdtPid) feedSectionPacket(assembler, packet, takeSdt, &sdtFound);
}

void measurePcrRate() {
  int pcrPid = -1;
  std::uint64_t firstPcr = 0;
  std::uint64_t lastPcr = 0;
  std::size_t firstIndex = 0;
  std::size_t lastIndex = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const kv::TsReader fields{packets[i]};
    // Only the first PID seen with a PCR is measured; PCRs of other PIDs are ignored.
    const std::optional<std::uint64_t> pcr = fields.pcr();
    if (!pcr) continue;
    if (pcrPid < 0) {
      pcrPid = fields.pid();
      firstPcr = *pcr;
      firstIndex = i;
    } else if (fields.pid() == pcrPid) {
      lastPcr = *pcr;
      lastIndex = i;
    }
  }
  // Fewer than two PCRs on that PID leaves pcrRate at 0.
  if (lastIndex <= firstIndex) return;
  // Adding the modulus first allows one wrap between the first and the last PCR.
  std::uint64_t ticks = (lastPcr + kPcrModulus - firstPcr) % kPcrModulus;
  // Example: with the two PCRs one second apart (ticks = 27,000,000), the rate equals the number
  // of bits between the two packets.
  if (ticks == 0) return;
  // At most 2^20 packets: the product stays far below 2^64.
  std::uint64_t bitTicks = static_cast<std::uint64_t>(lastIndex - firstIndex) * kPacketSize * 8 * 27000000u;
  pcrRate = bitTicks / ticks;
}

std::uint64_t readPesTime(const Packet& packet, std::size_t at) {
  // A 33-bit value spread over 5 bytes as 3 + 15 + 15 bits, with the marker bit after each part
  // dropped.
  return static_cast<std::uint64_t>(packet[at] >> 1 & 0x07) << 30 | static_cast<std::uint64_t>(packet[at + 1]) << 22 |
         static_cast<std::uint64_t>(packet[at + 2] >> 1) << 15 | static_cast<std::uint64_t>(packet[at + 3]) << 7 |
         static_cast<std::uint64_t>(packet[at + 4] >> 1);
}

// Keeps the prefix nibble and the marker bits of the field.
void writePesTime(Packet& packet, std::size_t at, std::uint64_t time) {
  // Bytes 0, 2 and 4 get their low bit set as the marker.
  packet[at] = static_cast<std::uint8_t>((packet[at] & 0xF1) | (time >> 29 & 0x0E));
  packet[at + 1] = static_cast<std::uint8_t>(time >> 22 & 0xFF);
  packet[at + 2] = static_cast<std::uint8_t>((time >> 14 & 0xFE) | 0x01);
  packet[at + 3] = static_cast<std::uint8_t>(time >> 7 & 0xFF);
  packet[at + 4] = static_cast<std::uint8_t>((time << 1 & 0xFE) | 0x01);
}

// The PCR sits at bytes 6–11, after the 4-byte header and the adaptation field's length and flag
// bytes. The 33-bit base fills bytes 6–9 and the top bit of byte 10, whose six reserved bits are
// kept.
void writePcr(Packet& packet, std::uint64_t pcr) {
  std::uint64_t base = pcr / 300;
  std::uint64_t extension = pcr % 300;
  packet[6] = static_cast<std::uint8_t>(base >> 25 & 0xFF);
  packet[7] = static_cast<std::uint8_t>(base >> 17 & 0xFF);
  packet[8] = static_cast<std::uint8_t>(base >> 9 & 0xFF);
  packet[9] = static_cast<std::uint8_t>(base >> 1 & 0xFF);
  packet[10] = static_cast<std::uint8_t>((base & 0x01) << 7 | (packet[10] & 0x7E) | (extension >> 8 & 0x01));
  packet[11] = static_cast<std::uint8_t>(extension & 0xFF);
}

// True when any service's PMT lists the PID in its elementary stream loop. The loop starts after
// program_info_length (bytes 10–11) and ends before the CRC, with 5 bytes plus ES_info_length per
// entry.
bool isElementaryPid(std::uint16_t pid) {
  for (std::size_t i = 0; i < serviceCount; ++i) {
    std::span<const std::uint8_t> pmt(services[i].pmtSection.data(), services[i].pmtLength);
    if (pmt.size() < 16) continue;
    std::size_t end = pmt.size() - 4;
    std::size_t at = 12 + (getU16(pmt, 10) & 0x0FFF);
    while (at + 5 <= end) {
      if ((getU16(pmt, at + 1) & 0x1FFF) == pid) return true;
      at += 5 + (getU16(pmt, at + 3) & 0x0FFF);
    }
  }
  return false;
}

void findTimestamps() {
  timestampSites.clear();
  if (pcrRate == 0) return;
  // Example: a 2,256,000-bit lap at 1,504,000 bit/s lasts 1.5 s = 40,500,000 ticks.
  lapDuration27MHz = static_cast<std::uint64_t>(packets.size()) * kPacketSize * 8 * 27000000u / pcrRate;
  std::array<std::int8_t, kPidCount> elementary;
  elementary.fill(-1);
  for (std::uint32_t i = 0; i < packets.size(); ++i) {
    const Packet& packet = packets[i];
    const kv::TsReader fields{packet};
    // PCR sites are recorded for any PID, whether or not the packet starts a unit.
    if (fields.pcr()) timestampSites.push_back({i, 6, TimestampKind::pcr});
    std::uint16_t pid = fields.pid();
    if (!fields.unitStart()) continue;
    // -1 means not yet looked up, so each PID's PMTs are scanned once.
    if (elementary[pid] < 0) elementary[pid] = isElementaryPid(pid) ? 1 : 0;
    // The check below requires start code 00 00 01 and the marker bits 10 in the first flag byte.
    std::size_t at = fields.payloadOffset();
    // A PES header with the optional fields: start code, stream id, length, two flag bytes,
    // header length, then PTS and, after it, DTS.
    if (elementary[pid] == 0 || at + 14 > kPacketSize || packet[at] != 0 || packet[at + 1] != 0 ||
        packet[at + 2] != 1 || (packet[at + 6] & 0xC0) != 0x80)
      continue;
    // PTS_DTS_flags: 2 is PTS only, 3 is PTS then DTS, and 1 is not recorded.
    std::uint8_t timeFlags = packet[at + 7] >> 6;
    if (timeFlags >= 2) timestampSites.push_back({i, static_cast<std::uint8_t>(at + 9), TimestampKind::pesTime});
    // The DTS is recorded only if its five bytes lie within this packet.
    if (timeFlags == 3 && at + 19 <= kPacketSize)
      timestampSites.push_back({i, static_cast<std::uint8_t>(at + 14), TimestampKind::pesTime});
  }
}

void advanceTimestamps() {
  constexpr std::uint64_t kPesTimeModulus = 1ull << 33;
  for (const TimestampSite& site : timestampSites) {
    Packet& packet = packets[site.packet];
    if (site.kind == TimestampKind::pcr) {
      // The current PCR is read back because earlier laps have already moved it on.
      if (const std::optional<std::uint64_t> pcr = kv::TsReader{packet}.pcr()) {
        writePcr(packet, (*pcr + lapDuration27MHz) % kPcrModulus);
      }
    } else {
      // PES times run at 90 kHz, so the 27 MHz lap duration is divided by 300.
      writePesTime(packet, site.offset, (readPesTime(packet, site.offset) + lapDuration27MHz / 300) % kPesTimeModulus);
    }
  }
}

// Per PID, the counter the first packet of the next lap must carry, less the one it does carry.
// Only packets with payload step the counter. Example: first 0 with payload, last 9 gives expected
// 10 and a shift of 10.
void measureLapShift() {
  std::array<std::int16_t, kPidCount> firstCounter;
  std::array<std::int16_t, kPidCount> lastCounter;
  std::array<bool, kPidCount> firstHasPayload{};
  firstCounter.fill(-1);
  lastCounter.fill(-1);
  for (const Packet& packet : packets) {
    const kv::TsReader fields{packet};
    std::uint16_t pid = fields.pid();
    if (firstCounter[pid] < 0) {
      firstCounter[pid] = fields.continuityCounter();
      firstHasPayload[pid] = fields.hasPayload();
    }
    lastCounter[pid] = fields.continuityCounter();
  }
  for (std::size_t pid = 0; pid < kPidCount; ++pid) {
    // The null PID gets no shift.
    if (firstCounter[pid] < 0 || pid == kNullPid) continue;
    int expected = lastCounter[pid] + (firstHasPayload[pid] ? 1 : 0);
    lapShift[pid] = static_cast<std::uint8_t>((expected - firstCounter[pid]) & 0x0F);
  }
}

// Calls `visit(byte, k)` for each byte k of a section that starts at `start` in packet
// `first`, following it over the later packets of its PID; false when the file ends first
// or `visit` stops the walk.
template <typename Visit>
bool walkSection(std::size_t first, std::size_t start, std::size_t length, Visit visit) {
  // Walks bytes from `start` in packet `first`. Once past the packet, it moves to the next packet
  // of the same PID, resuming after the header and after the pointer field of a unit start.
  std::uint16_t pid = kv::TsReader{packets[first]}.pid();
  std::size_t index = first;
  std::size_t at = start;
  for (std::size_t k = 0; k < length; ++k) {
    while (at >= kPacketSize) {
      do {
        if (++index == packets.size()) return false;
      } while (kv::TsReader{packets[index]}.pid() != pid);
      // A packet that starts a section has its pointer field before the rest of this one.
      const kv::TsReader fields{packets[index]};
      at = fields.payloadOffset() + (fields.unitStart() ? 1 : 0);
    }
    if (!visit(packets[index][at], k)) return false;
    ++at;
  }
  return true;
}

}  // namespace

// Sets the version (0–31) or, for any other value, increments it with wrap. The CRC is then
// recomputed, and every copy of the old section beginning at a unit start's pointer is
// overwritten. Returns the number of copies, or -1 for an unknown service or one without a PMT.
int changePmtVersion(std::size_t serviceIndex, int version) {
  if (serviceIndex >= serviceCount || services[serviceIndex].pmtLength == 0) return -1;
  Service& service = services[serviceIndex];
  std::array<std::uint8_t, kMaxPmtSize> old = service.pmtSection;
  std::span<std::uint8_t> section(service.pmtSection.data(), service.pmtLength);
  // Example: byte 5 = 0xC3 holds version 1, so the next version is 2, written as 0xC5.
  int next = version >= 0 && version <= 31 ? version : ((section[5] >> 1) + 1) & 0x1F;
  // Mask 0xC1 keeps the two reserved bits and current_next_indicator.
  section[5] = static_cast<std::uint8_t>((section[5] & 0xC1) | next << 1);
  std::uint32_t crc = crc32Mpeg2(section.first(section.size() - 4));
  for (std::size_t i = 0; i < 4; ++i) section[section.size() - 4 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));

  int copies = 0;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const Packet& packet = packets[i];
    const kv::TsReader fields{packet};
    if (fields.pid() != service.pmtPid || !fields.unitStart()) continue;
    std::size_t offset = fields.payloadOffset();
    if (offset >= kPacketSize) continue;
    std::size_t start = offset + 1 + packet[offset];
    if (start >= kPacketSize) continue;
    // The first walk only compares. Writing follows a full match, including the CRC bytes, so a
    // partial match changes nothing.
    if (!walkSection(i, start, section.size(), [&](std::uint8_t& byte, std::size_t k) { return byte == old[k]; }))
      continue;
    walkSection(i, start, section.size(), [&](std::uint8_t& byte, std::size_t k) {
      byte = section[k];
      return true;
    });
    ++copies;
  }
  return copies;
}

bool loadStream(const char* path) {
  packets.clear();
  serviceCount = 0;
  pcrRate = 0;
  if (!readPackets(path)) return false;
  findServices();
  std::size_t withPmt = 0;
  for (std::size_t i = 0; i < serviceCount; ++i)
    if (services[i].pmtLength > 0) ++withPmt;
  if (withPmt == 0) {
    std::fprintf(stderr, "boxsim: %s has no service with a PMT\n", path);
    return false;
  }
  // findTimestamps needs pcrRate and the PMTs, so it must run after findServices and
  // measurePcrRate.
  measurePcrRate();
  measureLapShift();
  findTimestamps();
  return true;
}

std::span<Packet> streamPackets() { return packets; }

std::span<const Service> streamServices() { return std::span<const Service>(services.data(), serviceCount); }

int findService(const char* programNumberOrName) {
  char* end = nullptr;
  // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal. A match on the number or on the
  // name returns the first such service in the table.
  unsigned long number = std::strtoul(programNumberOrName, &end, 0);
  bool numeric = end != programNumberOrName && *end == '\0';
  for (std::size_t i = 0; i < serviceCount; ++i) {
    if (numeric && services[i].programNumber == number) return static_cast<int>(i);
    if (std::strcmp(services[i].name.data(), programNumberOrName) == 0) return static_cast<int>(i);
  }
  return -1;
}

std::uint64_t streamPcrRate() { return pcrRate; }

void advanceLap() {
  for (Packet& packet : packets) {
    const kv::TsReader fields{packet};
    std::uint8_t shift = lapShift[fields.pid()];
    // Adds the PID's lap shift to each packet's counter; PIDs with a shift of 0 are left alone.
    if (shift != 0) setPacketContinuity(packet, static_cast<std::uint8_t>(fields.continuityCounter() + shift));
  }
  advanceTimestamps();
}

}  // namespace boxsim
