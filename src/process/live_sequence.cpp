#include "process/live_sequence.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "buffer/client_writer.h"
#include "buffer/pacing.h"
#include "buffer/ring.h"
#include "buffer/source_reader.h"
#include "buffer/time_value.h"
#include "config/config.h"
#include "config/log.h"
#include "process/event_loop.h"
#include "psi/audio_preference.h"
#include "psi/pat.h"
#include "psi/pmt.h"
#include "psi/stable_pids.h"
#include "psi/psi_state.h"
#include "psi/sdt.h"
#include "psi/ts_packet.h"
#include "service/capmt_reader.h"
#include "service/demux_entry.h"
#include "service/extra_pids.h"
#include "state/state.h"

namespace kv {
namespace {

constexpr std::int32_t kMicrosPerSecond = 1000000;
constexpr std::int32_t kWaitStepUsec = 500000;
// st_waitforpmt gives up at the first readiness after this many timeouts...
constexpr std::int32_t kPmtWaitReadiness = 4;
// ...or at the timeout after this many.
constexpr std::int32_t kPmtWaitTimeouts = 5;
constexpr int kPatsAfterZap = 4;
// A section shorter than this has no PCR_PID field.
constexpr std::size_t kMinPmtSection = 10;
constexpr std::uint8_t kPmtTableId = 0x02;

void setNice(int value) { setpriority(PRIO_PROCESS, 0, value); }

bool isOpenSection(const DemuxEntry& entry) { return entry.type == DemuxEntryType::section && entry.fd > 0; }
bool isOpenServiceTable(const DemuxEntry& entry) { return entry.type == DemuxEntryType::serviceTable && entry.fd > 0; }

// Generated packets go in through the ring's own write operations, so that the lap end and
// the overflow rule hold for them as for the source's data.
void writePatPacket() { ringAdvanceWrite(emitPatPacket(ringWriteSpace())); }

// With stable PIDs the section goes out rewritten on the connection's PMT PID, and the packets
// read from then on are mapped to the PIDs it names.
bool writeStablePmtPackets(std::span<const std::uint8_t> section) {
  std::array<std::uint16_t, kMaxExtraPids> keptPids{};
  std::size_t keptCount = 0;
  for (const ExtraPid& extra : extraPids()) keptPids[keptCount++] = static_cast<std::uint16_t>(extra.pid);
  if (!takeStablePmt(section, std::span<const std::uint16_t>{keptPids.data(), keptCount})) return false;
  StablePsi& stable = stablePsi();
  ringAdvanceWrite(packetizePmt(ringWriteSpace(), kStablePmtPid, stable.pmtCounter,
                                std::span<const std::uint8_t>{stable.section.data(), stable.sectionLength}));
  return true;
}

// The kept section is reordered in place, so a later lap reorders the result once more.
void writePmtPackets(DemuxEntry& entry) {
  std::span<std::uint8_t> section = pmtSection().first(static_cast<std::size_t>(psiState().pmtSectionLength));
  notePmtVersion(section);
  if (config().useaudiopriority > 0) reorderAudio(section);
  if (stablePidsOn() && writeStablePmtPackets(section)) return;
  ringAdvanceWrite(packetizePmt(ringWriteSpace(), static_cast<std::uint16_t>(entry.pid), entry.continuityCounter,
                                section));
}

// When the last PAT and PMT went in, for `psiinterval`.
TimeValue lastPsiTime;
// When the last zap was read, for the fast zap's log line.
TimeValue zapTime;

std::int64_t msSince(TimeValue then) {
  const TimeValue now = monotonicNow();
  return std::int64_t{now.seconds - then.seconds} * 1000 + (now.microseconds - then.microseconds) / 1000;
}

bool isPmtOfProgram(std::span<const std::uint8_t> section, std::uint16_t programNumber) {
  return section.size() >= kMinPmtSection && section[0] == kPmtTableId &&
         ((section[3] << 8) | section[4]) == programNumber;
}

void notePsiWritten() { lastPsiTime = monotonicNow(); }

bool psiIntervalPassed() {
  const std::int32_t interval = config().psiinterval;
  return interval > 0 && msSince(lastPsiTime) >= interval;
}

// The program number the PAT gives, which the generated SDT names too.
std::uint16_t outputProgramNumber() { return stablePidsOn() ? kStableProgramNumber : psiState().programNumber; }

void writeSdtPackets() { ringAdvanceWrite(emitSdtPackets(ringWriteSpace(), outputProgramNumber())); }

// A PAT and, once the service's PMT has come, the PMT, then the SDT once its entry has come.
void writePsiPackets() {
  writePatPacket();
  if (psiState().pmtSectionLength > 0 && !demuxEntries().empty()) {
    writePmtPackets(demuxEntries()[0]);
    writeSdtPackets();
  }
  notePsiWritten();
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

// A section of the broadcast's SDT: the tuned service's entry, when it is new, goes out at once.
void readServiceTable(const DemuxEntry& entry) {
  const ssize_t n = read(entry.fd, sdtSection.data(), sdtSection.size());
  if (n <= 0 || !takeSdtSection({sdtSection.data(), static_cast<std::size_t>(n)}, psiState().programNumber)) return;
  const ServiceNames names = serviceNames(sdtState().entry);
  logRepeated(serviceNameLines, "service name \"%s\", provider \"%s\"\n", printable(names.name).data(),
              printable(names.provider).data());
  if (streamState() == st_streaming) writeSdtPackets();
}

void openAndStart(DemuxEntry& entry) {
  openDemuxEntry(entry);
  startDemuxEntry(entry);
}

// The PMT entry is first; a PCR PID carried by none of them gets an entry of its own.
void addPcrEntry() {
  PsiState& psi = psiState();
  for (const DemuxEntry& entry : demuxEntries()) {
    if (entry.pid == psi.pcrPid) psi.pcrPid = 0;
  }
  if (psi.pcrPid != 0) appendDemuxEntry(psi.pcrPid, DemuxEntryType::pcr, 0);
}

void startStreaming() {
  writePatPacket();
  notePsiWritten();
  logMessage("extra pat\n");
  addPcrEntry();
  for (DemuxEntry& entry : demuxEntries()) {
    if (entry.type != DemuxEntryType::section) openAndStart(entry);
  }
  setNice(config().streamingpriority);
  clearSelectTimeout();
  setState(st_streaming);
  // The new service's PAT and PMT go out now, not once the stream has filled the ring.
  sendPromptly(ringFill());
}

void afterZapInitialisation();

void readSections(const fd_set& readSet) {
  PsiState& psi = psiState();
  // The table is looked at anew for each entry.
  for (std::size_t i = 0; i < demuxEntries().size(); ++i) {
    DemuxEntry& entry = demuxEntries()[i];
    if (isOpenServiceTable(entry) && entry.fd < FD_SETSIZE && FD_ISSET(entry.fd, &readSet)) readServiceTable(entry);
    if (!isOpenSection(entry) || entry.fd >= FD_SETSIZE || !FD_ISSET(entry.fd, &readSet)) continue;
    std::span<std::uint8_t> section = pmtSection();
    const ssize_t n = read(entry.fd, section.data(), section.size());
    if (n <= 0) continue;
    if (static_cast<std::size_t>(n) < kMinPmtSection) {
      logMessage("section of %d bytes on pid %x ignored\n", static_cast<int>(n), static_cast<unsigned>(entry.pid));
      continue;
    }
    if (streamState() == st_waitafterzap) {
      // Fast zap: the new service's own PMT ends the wait at once; any other section (the old
      // transponder's, another program's) is passed over.
      if (!isPmtOfProgram(section.first(static_cast<std::size_t>(n)), psi.programNumber)) continue;
      logMessage("pmt of program %d after %ld ms => init demux\n", psi.programNumber,
                 static_cast<long>(msSince(zapTime)));
      afterZapInitialisation();
    }
    psi.pcrPid = static_cast<std::uint16_t>(((section[8] & 0x1F) << 8) | section[9]);
    psi.pmtSectionLength = static_cast<std::int32_t>(n);
    if (streamState() == st_waitforpmt) {
      writePmtPackets(entry);
      setState(st_startstreaming);
    }
  }
}

void afterZapInitialisation() {
  logFlush();
  // Emptied first, so that the drain has the whole memory as scratch; nothing reads the ring
  // in between.
  ringClear();
  // Until the new service's PMT names them, its PIDs go out as they come.
  clearPidMap(stablePsi().map);
  drainSource();
  PsiState& psi = psiState();
  psi.patVersion = static_cast<std::uint16_t>(psi.patVersion + 1);
  psi.pmtVersion = static_cast<std::uint16_t>(psi.pmtVersion + 1);
  forgetSdtService();
  for (int i = 0; i < kPatsAfterZap; ++i) writePatPacket();
  setState(st_waitforpmt);
  for (DemuxEntry& entry : demuxEntries()) {
    if (entry.type != DemuxEntryType::section) continue;
    // With a fast zap the filter runs already; it only counts its packets from 0 again.
    const bool running = entry.fd > 0;
    openDemuxEntry(entry);
    if (!running) startDemuxEntry(entry);
  }
  armSelectTimeout(0, kWaitStepUsec);
}

// Fast zap, right after a zap: the section filters start during the after-zap delay.
void startSectionFiltersEarly() {
  zapTime = monotonicNow();
  for (DemuxEntry& entry : demuxEntries()) {
    if (entry.type == DemuxEntryType::section && entry.fd == 0) openAndStart(entry);
  }
}

// The paced source read.
void watchSource(fd_set& readSet) {
  const std::int32_t usecUntilDue = usecUntilReadDue();
  if (readDue(usecUntilDue)) {
    watchDescriptor(readSet, sourceFd());
    scheduleNextRead(usecUntilDue);
  } else {
    armSelectTimeout(usecUntilDue / kMicrosPerSecond, usecUntilDue % kMicrosPerSecond);
  }
}

}  // namespace

void liveReadInterest(fd_set& readSet) {
  // A fast zap watches the PMT filter during the after-zap delay, and nothing else.
  if (streamState() != st_waitafterzap) watchSource(readSet);
  for (const DemuxEntry& entry : demuxEntries()) {
    if (isOpenSection(entry) || isOpenServiceTable(entry)) watchDescriptor(readSet, entry.fd);
  }
}

void liveDispatch(const fd_set& readSet) {
  if (streamState() == st_waitforpmt && pmtWaitCount() > kPmtWaitReadiness) {
    logMessage("state > 4, insert generated pmt\n");
    setPmtWaitCount(0);
    setState(st_startstreaming);
  }
  const int ca = capmtFd();
  const bool fastZap = config().fastzap > 0;
  if (ca >= 0 && ca < FD_SETSIZE && FD_ISSET(ca, &readSet)) {
    setNice(config().defaultpriority);
    readCapmt();
    if (fastZap && streamState() == st_waitafterzap) startSectionFiltersEarly();
  }
  const StreamState state = streamState();
  if (state == st_waitforpmt || state == st_streaming || (fastZap && state == st_waitafterzap)) readSections(readSet);
  if (streamState() == st_startstreaming) startStreaming();
}

void liveTimeout() {
  switch (streamState()) {
    case st_waitforcapmt:
      logMessage("timeout on waitforcapmt, box probably in standby => exit\n");
      logFlush();
      requestQuit();
      break;
    case st_waitafterzap:
      if (rearmForDeadline()) break;
      logMessage("timeout after zap => init demux\n");
      afterZapInitialisation();
      break;
    case st_waitforpmt:
      // Past the last count, streaming starts at the next readiness or, when nothing becomes
      // ready, at the next timeout.
      armSelectTimeout(0, kWaitStepUsec);
      if (pmtWaitCount() > kPmtWaitTimeouts) {
        setState(st_startstreaming);
        setPmtWaitCount(0);
      } else {
        setPmtWaitCount(pmtWaitCount() + 1);
      }
      break;
    case st_startstreaming:
      startStreaming();
      break;
    default:
      break;
  }
}

void remapReadPackets() {
  const std::int32_t count = bytesRead();
  if (count <= 0 || !stablePidsOn()) return;
  // A read that ended the lap has moved writeptr back to start; its block ends at wrapEnd.
  const TsRing& ring = tsRing();
  std::uint8_t* const end = ring.writeptr == ring.start ? ring.wrapEnd : ring.writeptr;
  if (end - ring.start < count) return;
  remapPackets({end - count, static_cast<std::size_t>(count)}, stablePsi().map);
}

void lapPsiRefresh() {
  const TsRing& ring = tsRing();
  if (sourceMode() != SourceMode::live || streamState() != st_streaming) return;
  if (ring.writeptr != ring.start) {
    if (psiIntervalPassed()) writePsiPackets();
    return;
  }
  // The previous lap must end in a whole packet.
  if (ring.wrapEnd - ring.start < static_cast<std::ptrdiff_t>(kTsPacketSize) ||
      *(ring.wrapEnd - kTsPacketSize) != kTsSyncByte) {
    return;
  }
  writePsiPackets();
  const std::ptrdiff_t offset = ring.writeptr - ring.start;
  if (offset % static_cast<std::ptrdiff_t>(kTsPacketSize) != 0) {
    logMessage("psi at the lap's start ends at offset %ld, not a whole packet: start %p write %p\n",
               static_cast<long>(offset), static_cast<const void*>(ring.start), static_cast<const void*>(ring.writeptr));
  }
}

}  // namespace kv
