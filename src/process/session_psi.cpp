#include "process/session_psi.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "buffer/ring.h"
#include "config/config.h"
#include "config/log.h"
#include "process/watch_sets.h"
#include "psi/audio_preference.h"
#include "psi/pat.h"
#include "psi/pmt.h"
#include "psi/ts_packet.h"

namespace kv {
namespace {

using std::chrono::milliseconds;

// A broadcast that changes its codecs at every section must not fill the log.
RepeatedLine movedPidLines{"codecs changed", 10};

// With stable PIDs the section goes out rewritten on the connection's PMT PID, and the packets
// read from then on are mapped to the PIDs it names.
bool writeStablePmtPackets(LiveSession& session, TsRing& ring, std::span<const std::uint8_t> section) {
  std::array<std::uint16_t, kExtraPidSlots> keptPids{};
  std::size_t keptCount = 0;
  for (const ExtraPid& extra : session.settings.extraPids.list()) keptPids[keptCount++] = static_cast<std::uint16_t>(extra.pid);
  StablePsi& stable = session.stable;
  const std::uint16_t offset = stable.pidOffset;
  if (!takeStablePmt(stable, section, std::span<const std::uint16_t>{keptPids.data(), keptCount}, session.settings.movingPids)) {
    return false;
  }
  if (stable.pidOffset != offset) logRepeated(movedPidLines, "codecs changed: pids moved by 0x%x\n", stable.pidOffset);
  ringAdvanceWrite(ring, packetizePmt(ringWriteSpace(ring), kStablePmtPid, stable.pmtCounter,
                                      std::span<const std::uint8_t>{stable.section.data(), stable.sectionLength}));
  return true;
}

// The program number the PAT gives, which the generated SDT names too.
std::uint16_t outputProgramNumber(const LiveSession& session) {
  return session.settings.stablePids ? kStableProgramNumber : session.psi.programNumber;
}

// The broadcast changes a name seldom; one that changes it at every section must not fill the log.
RepeatedLine serviceNameLines{"service name", 10};
std::array<std::uint8_t, kSdtSectionMax> sdtSection{};

// Printable ASCII as it is, anything else as '.'.
std::array<char, 256> printable(std::span<const std::uint8_t> text) {
  std::array<char, 256> out{};
  const std::size_t length = std::min(text.size(), out.size() - 1);
  for (std::size_t i = 0; i < length; ++i) out[i] = text[i] >= 0x20 && text[i] < 0x7F ? static_cast<char>(text[i]) : '.';
  return out;
}

bool psiIntervalPassed(const LiveSession& session) {
  const std::int32_t interval = config().psiinterval;
  return interval > 0 && std::chrono::steady_clock::now() - session.lastPsi >= milliseconds{interval};
}

// A filter that refills as fast as it is read gives up at most this many sections in one pass.
constexpr int kMaxSectionsPerPass = 16;

// A section of the broadcast's SDT: the tuned service's entry, when it is new, goes out at once
// while streaming. Returns whether a section was read (or the filter overflowed), so that
// another may follow.
bool readServiceTable(LiveSession& session, TsRing& ring, const DemuxEntry& entry) {
  const ssize_t n = read(entry.fd, sdtSection.data(), sdtSection.size());
  if (n < 0) return errno == EOVERFLOW || errno == EINTR;
  if (n == 0) return false;
  if (!takeSdtSection(session.sdt, {sdtSection.data(), static_cast<std::size_t>(n)}, session.psi.programNumber)) {
    return true;
  }
  const ServiceNames names = serviceNames(session.sdt.entry);
  logRepeated(serviceNameLines, "service name \"%s\", provider \"%s\"\n", printable(names.name).data(),
              printable(names.provider).data());
  if (session.state == st_streaming) writeSdtPackets(session, ring);
  return true;
}

// Reads the filter until it is empty (it is non-blocking) and hands on every section, so the
// newest is kept last. After an overflow the filter's buffer was thrown away and fresh sections follow.
void readPmtSections(LiveSession& session, TsRing& ring, std::span<ClientWriter> writers, DemuxEntry& entry,
                     MonotonicTime now) {
  for (int taken = 0; taken < kMaxSectionsPerPass && isOpenSection(entry); ++taken) {
    std::span<std::uint8_t> section = session.sectionRead;
    const ssize_t n = read(entry.fd, section.data(), section.size());
    if (n < 0 && (errno == EOVERFLOW || errno == EINTR)) continue;
    if (n <= 0) return;
    pmtSectionRead(session, ring, writers, entry, section.first(static_cast<std::size_t>(n)), now);
  }
}

void readServiceTables(LiveSession& session, TsRing& ring, const DemuxEntry& entry) {
  for (int taken = 0; taken < kMaxSectionsPerPass && isOpenServiceTable(entry); ++taken) {
    if (!readServiceTable(session, ring, entry)) return;
  }
}

}  // namespace

void readSections(LiveSession& session, TsRing& ring, std::span<ClientWriter> writers, const fd_set& readSet, bool all,
                  MonotonicTime now) {
  // The table is looked at anew for each entry: a section can start streaming and add the PCR's.
  for (std::size_t i = 0; i < demuxEntries(session.demux).size(); ++i) {
    DemuxEntry& entry = demuxEntries(session.demux)[i];
    const bool take = all || isReady(readSet, entry.fd);
    if (take && isOpenServiceTable(entry)) readServiceTables(session, ring, entry);
    if (take && isOpenSection(entry)) readPmtSections(session, ring, writers, entry, now);
  }
}

void writePatPacket(LiveSession& session, TsRing& ring) {
  ringAdvanceWrite(ring, emitPatPacket(ringWriteSpace(ring), session.psi, session.settings.stablePids));
}

// The kept section is reordered in place, so a later lap reorders the result once more.
void writePmtPackets(LiveSession& session, TsRing& ring, DemuxEntry& entry) {
  PsiState& psi = session.psi;
  std::span<std::uint8_t> section = std::span(psi.pmtSection).first(static_cast<std::size_t>(psi.pmtSectionLength));
  notePmtVersion(section, psi);
  const ConnectionSettings& settings = session.settings;
  if (config().useaudiopriority > 0) reorderAudio(section, audioWishOf(settings.audioWish), settings.audioPriority);
  if (settings.stablePids && writeStablePmtPackets(session, ring, section)) return;
  ringAdvanceWrite(ring, packetizePmt(ringWriteSpace(ring), static_cast<std::uint16_t>(entry.pid),
                                      entry.continuityCounter, section));
}

void writeSdtPackets(LiveSession& session, TsRing& ring) {
  ringAdvanceWrite(ring, emitSdtPackets(session.sdt, ringWriteSpace(ring), outputProgramNumber(session)));
}

void writePsiPackets(LiveSession& session, TsRing& ring) {
  writePatPacket(session, ring);
  if (session.psi.pmtSectionLength > 0 && !demuxEntries(session.demux).empty()) {
    writePmtPackets(session, ring, demuxEntries(session.demux)[0]);
    writeSdtPackets(session, ring);
  }
  session.lastPsi = std::chrono::steady_clock::now();
}

void lapStart(LiveSession& session, TsRing& ring) {
  if (session.state != st_streaming) return;
  if (ring.writeptr != ring.start) {
    if (psiIntervalPassed(session)) writePsiPackets(session, ring);
    return;
  }
  // The previous lap must end in a whole packet.
  if (ring.wrapEnd - ring.start < static_cast<std::ptrdiff_t>(kTsPacketSize) ||
      *(ring.wrapEnd - kTsPacketSize) != kTsSyncByte) {
    return;
  }
  writePsiPackets(session, ring);
  const std::ptrdiff_t offset = ring.writeptr - ring.start;
  if (offset % static_cast<std::ptrdiff_t>(kTsPacketSize) != 0) {
    logMessage("psi at the lap's start ends at offset %ld, not a whole packet: start %p write %p\n",
               static_cast<long>(offset), static_cast<const void*>(ring.start), static_cast<const void*>(ring.writeptr));
  }
}


void remapReadPackets(const LiveSession& session, const TsRing& ring, std::int32_t count) {
  if (count <= 0 || !session.settings.stablePids) return;
  // A read that ended the lap has moved writeptr back to start; its block ends at wrapEnd.
  std::uint8_t* const end = ring.writeptr == ring.start ? ring.wrapEnd : ring.writeptr;
  if (end - ring.start < count) return;
  remapPackets({end - count, static_cast<std::size_t>(count)}, session.stable.map);
}

}  // namespace kv
