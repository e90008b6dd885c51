#include "process/live_session.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "buffer/client_writer.h"
#include "buffer/pacing.h"
#include "buffer/ring.h"
#include "buffer/source_reader.h"
#include "config/config.h"
#include "config/log.h"
#include "psi/audio_preference.h"
#include "psi/pat.h"
#include "psi/pmt.h"
#include "psi/ts_packet.h"
#include "service/extra_pids.h"
#include "state/state.h"

namespace kv {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr int kPatsAfterZap = 4;
// A section shorter than this has no PCR_PID field.
constexpr std::size_t kMinPmtSection = 10;
constexpr std::uint8_t kPmtTableId = 0x02;
// What is left of an on-time deadline below this is not worth another select.
constexpr microseconds kDeadlineMargin{20};
// select may end a wait up to 0.5 % late (at a positive nice value); a wait for an on-time
// deadline longer than this first ends 1/64 short of it, and the rest, whose slack is a few µs,
// follows in the next pass.
constexpr microseconds kShortFirstWaitAbove{64000};

void setNice(int value) { setpriority(PRIO_PROCESS, 0, value); }

bool isOpenSection(const DemuxEntry& entry) { return entry.type == DemuxEntryType::section && entry.fd > 0; }
bool isOpenServiceTable(const DemuxEntry& entry) { return entry.type == DemuxEntryType::serviceTable && entry.fd > 0; }

// Generated packets go in through the ring's own write operations, so that the lap end and
// the overflow rule hold for them as for the source's data.
void writePatPacket(LiveSession& session) {
  ringAdvanceWrite(emitPatPacket(ringWriteSpace(), session.psi, session.settings.stablePids));
}

// A broadcast that changes its codecs at every section must not fill the log.
RepeatedLine movedPidLines{"codecs changed", 10};

// With stable PIDs the section goes out rewritten on the connection's PMT PID, and the packets
// read from then on are mapped to the PIDs it names.
bool writeStablePmtPackets(LiveSession& session, std::span<const std::uint8_t> section) {
  std::array<std::uint16_t, kExtraPidSlots> keptPids{};
  std::size_t keptCount = 0;
  for (const ExtraPid& extra : session.settings.extraPids.list()) keptPids[keptCount++] = static_cast<std::uint16_t>(extra.pid);
  StablePsi& stable = session.stable;
  const std::uint16_t offset = stable.pidOffset;
  if (!takeStablePmt(stable, section, std::span<const std::uint16_t>{keptPids.data(), keptCount}, session.settings.movingPids)) {
    return false;
  }
  if (stable.pidOffset != offset) logRepeated(movedPidLines, "codecs changed: pids moved by 0x%x\n", stable.pidOffset);
  ringAdvanceWrite(packetizePmt(ringWriteSpace(), kStablePmtPid, stable.pmtCounter,
                                std::span<const std::uint8_t>{stable.section.data(), stable.sectionLength}));
  return true;
}

// The kept section is reordered in place, so a later lap reorders the result once more.
void writePmtPackets(LiveSession& session, DemuxEntry& entry) {
  PsiState& psi = session.psi;
  std::span<std::uint8_t> section = std::span(psi.pmtSection).first(static_cast<std::size_t>(psi.pmtSectionLength));
  notePmtVersion(section, psi);
  const ConnectionSettings& settings = session.settings;
  if (config().useaudiopriority > 0) reorderAudio(section, audioWishOf(settings.audioWish), settings.audioPriority);
  if (settings.stablePids && writeStablePmtPackets(session, section)) return;
  ringAdvanceWrite(packetizePmt(ringWriteSpace(), static_cast<std::uint16_t>(entry.pid), entry.continuityCounter,
                                section));
}

// The program number the PAT gives, which the generated SDT names too.
std::uint16_t outputProgramNumber(const LiveSession& session) {
  return session.settings.stablePids ? kStableProgramNumber : session.psi.programNumber;
}

void writeSdtPackets(LiveSession& session) {
  ringAdvanceWrite(emitSdtPackets(session.sdt, ringWriteSpace(), outputProgramNumber(session)));
}

// A PAT and, once the service's PMT has come, the PMT, then the SDT once its entry has come.
void writePsiPackets(LiveSession& session) {
  writePatPacket(session);
  if (session.psi.pmtSectionLength > 0 && !demuxEntries().empty()) {
    writePmtPackets(session, demuxEntries()[0]);
    writeSdtPackets(session);
  }
  session.lastPsi = std::chrono::steady_clock::now();
}

// The broadcast changes a name seldom; one that changes it at every section must not fill the log.
RepeatedLine serviceNameLines{"service name", 10};
// The broadcast repeats a section many times a second: a malformed one must not fill the log.
RepeatedLine ignoredSectionLines{"section ... ignored", 8};
// Nor must the other tables a `pmt=` filter brings (an SDT, an EIT, another program's PMT).
RepeatedLine notPmtLines{"section ... not taken", 8};
std::array<std::uint8_t, kSdtSectionMax> sdtSection{};

// Printable ASCII as it is, anything else as '.'.
std::array<char, 256> printable(std::span<const std::uint8_t> text) {
  std::array<char, 256> out{};
  const std::size_t length = std::min(text.size(), out.size() - 1);
  for (std::size_t i = 0; i < length; ++i) out[i] = text[i] >= 0x20 && text[i] < 0x7F ? static_cast<char>(text[i]) : '.';
  return out;
}

// A section of the broadcast's SDT: the tuned service's entry, when it is new, goes out at once.
// Returns whether a section was read (or the filter overflowed), so that another may follow.
bool readServiceTable(LiveSession& session, const DemuxEntry& entry) {
  const ssize_t n = read(entry.fd, sdtSection.data(), sdtSection.size());
  if (n < 0) return errno == EOVERFLOW || errno == EINTR;
  if (n == 0) return false;
  if (!takeSdtSection(session.sdt, {sdtSection.data(), static_cast<std::size_t>(n)}, session.psi.programNumber)) {
    return true;
  }
  const ServiceNames names = serviceNames(session.sdt.entry);
  logRepeated(serviceNameLines, "service name \"%s\", provider \"%s\"\n", printable(names.name).data(),
              printable(names.provider).data());
  if (streamState() == st_streaming) writeSdtPackets(session);
  return true;
}

bool psiIntervalPassed(const LiveSession& session) {
  const std::int32_t interval = config().psiinterval;
  return interval > 0 && std::chrono::steady_clock::now() - session.lastPsi >= milliseconds{interval};
}

void openAndStart(DemuxEntry& entry) {
  openDemuxEntry(entry);
  startDemuxEntry(entry);
}

// The PMT entry is first; a PCR PID carried by none of them gets an entry of its own.
void addPcrEntry(PsiState& psi) {
  for (const DemuxEntry& entry : demuxEntries()) {
    if (entry.pid == psi.pcrPid) psi.pcrPid = 0;
  }
  if (psi.pcrPid != 0) appendDemuxEntry(psi.pcrPid, DemuxEntryType::pcr, 0);
}

bool isPmtOfProgram(std::span<const std::uint8_t> section, std::uint16_t programNumber) {
  return section.size() >= kMinPmtSection && section[0] == kPmtTableId &&
         ((section[3] << 8) | section[4]) == programNumber;
}

// The old service's data goes, the ring starts over with the new service's PATs.
void afterZapInitialisation(LiveSession& session) {
  logFlush();
  // Emptied first, so that the drain has the whole memory as scratch; nothing reads the ring
  // in between.
  ringClear();
  // Until the new service's PMT names them, its PIDs go out as they come.
  clearPidMap(session.stable.map);
  drainSource();
  PsiState& psi = session.psi;
  psi.patVersion = static_cast<std::uint16_t>(psi.patVersion + 1);
  psi.pmtVersion = static_cast<std::uint16_t>(psi.pmtVersion + 1);
  forgetSdtService(session.sdt);
  for (int i = 0; i < kPatsAfterZap; ++i) writePatPacket(session);
}

// The states, each entered with its deadline in one place:
//   st_waitforcapmt    kStandbyWait: no CA PMT message, the box is in standby; the stream ends
//   st_waitafterzap    the after-zap delay, on time: the ring starts over, st_waitforpmt
//   st_waitforpmt      kPmtWait, then kPmtWaitLast or the first readiness: streaming starts
//                      without the PMT
//   st_startstreaming  none: passed through on the way to st_streaming
//   st_streaming       none

void enterState(LiveSession& session, StreamState state, MonotonicTime deadline, bool onTime = false) {
  setState(state);
  session.deadline = deadline;
  session.deadlineOnTime = onTime;
}

void enterStreaming(LiveSession& session, std::span<ClientWriter> writers) {
  enterState(session, st_streaming, kNoDeadline);
  // The new service's PAT and PMT go out now, not once the stream has filled the ring.
  for (ClientWriter& writer : writers) {
    if (writer.fd >= 0) sendPromptly(writer, ringFill(writer.unsent));
  }
}

// Passed through: the PES filters start in the same step, behind one more PAT.
void enterStartStreaming(LiveSession& session, std::span<ClientWriter> writers) {
  enterState(session, st_startstreaming, kNoDeadline);
  writePatPacket(session);
  session.lastPsi = std::chrono::steady_clock::now();
  logMessage("extra pat\n");
  addPcrEntry(session.psi);
  for (DemuxEntry& entry : demuxEntries()) {
    if (entry.type != DemuxEntryType::section) openAndStart(entry);
  }
  setNice(config().streamingpriority);
  enterStreaming(session, writers);
}

// The section filters run; without the PMT, streaming starts at the deadline.
void enterWaitForPmt(LiveSession& session, MonotonicTime now) {
  enterState(session, st_waitforpmt, now + kPmtWait);
  session.pmtWaitEnding = false;
  for (DemuxEntry& entry : demuxEntries()) {
    if (entry.type != DemuxEntryType::section) continue;
    // With a fast zap the filter runs already; it only counts its packets from 0 again.
    const bool running = entry.fd > 0;
    openDemuxEntry(entry);
    if (!running) startDemuxEntry(entry);
  }
}

// With `fastzap` the section filters start at once, so that the new service's PMT can end the
// wait before its deadline.
void enterWaitAfterZap(LiveSession& session, MonotonicTime now) {
  const microseconds delay = session.firstZap ? kFirstZapDelay : microseconds{std::max(0, config().delayafterzap)};
  enterState(session, st_waitafterzap, now + delay, true);
  session.firstZap = false;
  session.zapTime = now;
  if (config().fastzap <= 0) return;
  for (DemuxEntry& entry : demuxEntries()) {
    if (entry.type == DemuxEntryType::section && entry.fd == 0) openAndStart(entry);
  }
}

// Each message of the read that names a service is a zap of its own, in the order sent: the
// second of two waits the full delay after the zap, and only the last one's filters are ever
// opened. True when a service was named.
bool readCaMessages(LiveSession& session) {
  const MonotonicTime now = std::chrono::steady_clock::now();
  setNice(config().defaultpriority);
  const std::span<const ExtraPid> extraPids = session.settings.extraPids.list();
  CaRead read = readCapmt(session.ca, session.psi, extraPids);
  bool named = false;
  while (read == CaRead::zap) {
    named = true;
    serviceNamed(session, now);
    finishZap(session.psi);
    read = takeNextCapmt(session.ca, session.psi, extraPids);
  }
  if (read == CaRead::ended) requestQuit();
  return named;
}

// A filter that refills as fast as it is read gives up at most this many sections in one pass.
constexpr int kMaxSectionsPerPass = 16;

// While streaming a section only waits for the next lap, so the filters are not watched: each
// repetition of a section would wake the loop. They are read out just before the paced source
// read instead. In the waiting states a section ends the wait, so it wakes the loop at once.
bool sectionsWakeTheLoop() { return streamState() != st_streaming; }

// Reads the filter until it is empty (it is non-blocking) and hands on every section, so the
// newest is kept last. After an overflow the filter's buffer was thrown away and fresh sections follow.
void readPmtSections(LiveSession& session, std::span<ClientWriter> writers, DemuxEntry& entry, MonotonicTime now) {
  for (int taken = 0; taken < kMaxSectionsPerPass && isOpenSection(entry); ++taken) {
    std::span<std::uint8_t> section = session.sectionRead;
    const ssize_t n = read(entry.fd, section.data(), section.size());
    if (n < 0 && (errno == EOVERFLOW || errno == EINTR)) continue;
    if (n <= 0) return;
    pmtSectionRead(session, writers, entry, section.first(static_cast<std::size_t>(n)), now);
  }
}

void readServiceTables(LiveSession& session, const DemuxEntry& entry) {
  for (int taken = 0; taken < kMaxSectionsPerPass && isOpenServiceTable(entry); ++taken) {
    if (!readServiceTable(session, entry)) return;
  }
}

// The filters select reported, or with `all` every open one.
void readSections(LiveSession& session, std::span<ClientWriter> writers, const fd_set& readSet, bool all, MonotonicTime now) {
  // The table is looked at anew for each entry: a section can start streaming and add the PCR's.
  for (std::size_t i = 0; i < demuxEntries().size(); ++i) {
    DemuxEntry& entry = demuxEntries()[i];
    const bool take = all || isReady(readSet, entry.fd);
    if (take && isOpenServiceTable(entry)) readServiceTables(session, entry);
    if (take && isOpenSection(entry)) readPmtSections(session, writers, entry, now);
  }
}

// Whether select found anything ready: it leaves only the ready descriptors in the sets.
bool anythingReady(const WatchSets& ready) {
  for (int fd = 0; fd <= ready.highest; ++fd) {
    if (isReady(ready.read, fd) || isReady(ready.write, fd)) return true;
  }
  return false;
}

// The paced source read: watched once it is due (always outside st_streaming); otherwise the
// time until it is due.
std::optional<microseconds> watchSource(SourceReader& reader, WatchSets& sets) {
  const std::int32_t usecUntilDue = usecUntilReadDue(reader);
  if (!readDue(usecUntilDue)) return microseconds{usecUntilDue};
  watchDescriptor(sets, sets.read, sourceFd());
  scheduleNextRead(reader, usecUntilDue);
  return std::nullopt;
}

}  // namespace

std::optional<microseconds> deadlineWait(const LiveSession& session, MonotonicTime now) {
  if (session.deadline == kNoDeadline) return std::nullopt;
  const microseconds left = std::max(microseconds{0}, std::chrono::ceil<microseconds>(session.deadline - now));
  if (session.deadlineOnTime && left > kShortFirstWaitAbove) return left - left / 64;
  return left;
}

bool deadlineDue(const LiveSession& session, MonotonicTime now) {
  return session.deadline != kNoDeadline && now + kDeadlineMargin >= session.deadline;
}

void enterWaitForCapmt(LiveSession& session, MonotonicTime now) {
  // The URL's keys are applied by now: a browser's stream receives today's codecs too.
  session.ca.modernStreams = config().modernstreams > 0 || session.settings.audioWish.browser;
  enterState(session, st_waitforcapmt, now + kStandbyWait);
}

void serviceNamed(LiveSession& session, MonotonicTime now) {
  ++session.zaps;
  enterWaitAfterZap(session, now);
}

void viewerJoined(LiveSession& session) {
  if (streamState() == st_streaming) writePsiPackets(session);
  // Without a PAT before the PMT, a player passes the PMT over.
  if (streamState() == st_waitforpmt) writePatPacket(session);
}

void pmtSectionRead(LiveSession& session, std::span<ClientWriter> writers, const DemuxEntry& entry,
                    std::span<const std::uint8_t> section, MonotonicTime now) {
  PsiState& psi = session.psi;
  if (section.size() < kMinPmtSection || section.size() > psi.pmtSection.size()) {
    logRepeated(ignoredSectionLines, "section of %d bytes on pid %x ignored\n", static_cast<int>(section.size()),
                static_cast<unsigned>(entry.pid));
    return;
  }
  // Only the tuned program's PMT becomes the PMT: a filter may carry any table (a `pmt=` PID
  // names whatever the user asked for, and one PID may carry the PMTs of several programs).
  if (!isPmtOfProgram(section, psi.programNumber)) {
    // During a fast zap the old service's sections are expected until the new one's come.
    if (streamState() != st_waitafterzap) {
      logRepeated(notPmtLines, "section of table %02x, program %d on pid %x is no pmt of program %d, not taken\n",
                  section[0], (section[3] << 8) | section[4], static_cast<unsigned>(entry.pid), psi.programNumber);
    }
    return;
  }
  if (streamState() == st_waitafterzap) {
    // Fast zap: the new service's own PMT ends the wait at once.
    logMessage("pmt of program %d after %ld ms => init demux\n", psi.programNumber,
               static_cast<long>(std::chrono::duration_cast<milliseconds>(now - session.zapTime).count()));
    afterZapInitialisation(session);
    enterWaitForPmt(session, now);
  }
  psi.pcrPid = static_cast<std::uint16_t>(((section[8] & 0x1F) << 8) | section[9]);
  std::copy(section.begin(), section.end(), psi.pmtSection.begin());
  psi.pmtSectionLength = static_cast<std::int32_t>(section.size());
  // While streaming the section only waits for the next lap (or `psiinterval`).
  if (streamState() != st_waitforpmt) return;
  // On the PID the PAT names, whichever filter the section came by.
  writePmtPackets(session, demuxEntries()[0]);
  enterStartStreaming(session, writers);
}

void deadlinePassed(LiveSession& session, std::span<ClientWriter> writers, MonotonicTime now) {
  switch (streamState()) {
    case st_waitforcapmt:
      logMessage("timeout on waitforcapmt, box probably in standby => exit\n");
      logFlush();
      session.deadline = kNoDeadline;
      requestQuit();
      break;
    case st_waitafterzap:
      logMessage("timeout after zap => init demux\n");
      afterZapInitialisation(session);
      enterWaitForPmt(session, now);
      break;
    case st_waitforpmt:
      if (!session.pmtWaitEnding) {
        session.pmtWaitEnding = true;
        session.deadline = now + kPmtWaitLast;
        break;
      }
      enterStartStreaming(session, writers);
      break;
    case st_init:
    case st_streaming:
    case st_startstreaming:
      session.deadline = kNoDeadline;
      break;
  }
}

void lapStart(LiveSession& session) {
  const TsRing& ring = tsRing();
  if (streamState() != st_streaming) return;
  if (ring.writeptr != ring.start) {
    if (psiIntervalPassed(session)) writePsiPackets(session);
    return;
  }
  // The previous lap must end in a whole packet.
  if (ring.wrapEnd - ring.start < static_cast<std::ptrdiff_t>(kTsPacketSize) ||
      *(ring.wrapEnd - kTsPacketSize) != kTsSyncByte) {
    return;
  }
  writePsiPackets(session);
  const std::ptrdiff_t offset = ring.writeptr - ring.start;
  if (offset % static_cast<std::ptrdiff_t>(kTsPacketSize) != 0) {
    logMessage("psi at the lap's start ends at offset %ld, not a whole packet: start %p write %p\n",
               static_cast<long>(offset), static_cast<const void*>(ring.start), static_cast<const void*>(ring.writeptr));
  }
}

std::optional<microseconds> liveWatch(LiveSession& session, SourceReader& reader, WatchSets& sets) {
  watchDescriptor(sets, sets.read, capmtFd());
  // Streaming has no deadline and reads no clock for it.
  std::optional<microseconds> wait;
  if (session.deadline != kNoDeadline) wait = deadlineWait(session, std::chrono::steady_clock::now());
  if (sourceFd() == -1 || demuxEntries().empty()) return wait;
  const StreamState state = streamState();
  if (state == st_streaming || state == st_waitforpmt) {
    if (const std::optional<microseconds> untilRead = watchSource(reader, sets)) wait = std::min(wait.value_or(*untilRead), *untilRead);
  }
  if (!sectionsWakeTheLoop()) return wait;
  for (const DemuxEntry& entry : demuxEntries()) {
    if (isOpenSection(entry) || isOpenServiceTable(entry)) watchDescriptor(sets, sets.read, entry.fd);
  }
  return wait;
}

void liveDispatch(LiveSession& session, std::span<ClientWriter> writers, const WatchSets& ready) {
  // A delay set by this pass's zap is not yet due: the next select looks at the CA socket
  // first, so that a message that follows at once replaces the zap before its filters open.
  const bool named = isReady(ready.read, capmtFd()) && readCaMessages(session);
  // Only the waiting states have a use for the time; streaming reads no clock here.
  const bool waiting = session.deadline != kNoDeadline;
  const MonotonicTime now = waiting ? std::chrono::steady_clock::now() : MonotonicTime{};
  // While streaming, the sections of the moment the source is read: the lap's PSI then uses the newest.
  const bool sourceRead = isReady(ready.read, sourceFd());
  if (sectionsWakeTheLoop() || sourceRead) readSections(session, writers, ready.read, !sectionsWakeTheLoop(), now);
  // Past kPmtWait, whatever is ready ends the wait, unless it was the PMT itself.
  if (streamState() == st_waitforpmt && session.pmtWaitEnding && anythingReady(ready)) {
    logMessage("state > 4, insert generated pmt\n");
    enterStartStreaming(session, writers);
  }
  if (waiting && !named && deadlineDue(session, now)) deadlinePassed(session, writers, now);
}

void remapReadPackets(const LiveSession& session, std::int32_t count) {
  if (count <= 0 || !session.settings.stablePids) return;
  // A read that ended the lap has moved writeptr back to start; its block ends at wrapEnd.
  const TsRing& ring = tsRing();
  std::uint8_t* const end = ring.writeptr == ring.start ? ring.wrapEnd : ring.writeptr;
  if (end - ring.start < count) return;
  remapPackets({end - count, static_cast<std::size_t>(count)}, session.stable.map);
}

}  // namespace kv
