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
#include "process/session_psi.h"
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


// The broadcast repeats a section many times a second: a malformed one must not fill the log.
RepeatedLine ignoredSectionLines{"section ... ignored", 8};
// Nor must the other tables a `pmt=` filter brings (an SDT, an EIT, another program's PMT).
RepeatedLine notPmtLines{"section ... not taken", 8};
void openAndStart(DemuxEntry& entry) {
  openDemuxEntry(entry);
  startDemuxEntry(entry);
}

// The PMT entry is first; a PCR PID carried by none of them gets an entry of its own.
void addPcrEntry(LiveSession& session) {
  PsiState& psi = session.psi;
  for (const DemuxEntry& entry : demuxEntries(session.demux)) {
    if (entry.pid == psi.pcrPid) psi.pcrPid = 0;
  }
  if (psi.pcrPid != 0) appendDemuxEntry(session.demux, psi.pcrPid, DemuxEntryType::pcr, 0);
}

bool isPmtOfProgram(std::span<const std::uint8_t> section, std::uint16_t programNumber) {
  return section.size() >= kMinPmtSection && section[0] == kPmtTableId &&
         ((section[3] << 8) | section[4]) == programNumber;
}

// The old service's data goes, the ring starts over with the new service's PATs.
void afterZapInitialisation(LiveSession& session, TsRing& ring) {
  logFlush();
  // Emptied first, so that the drain has the whole memory as scratch; nothing reads the ring
  // in between.
  ringClear(ring);
  // Until the new service's PMT names them, its PIDs go out as they come.
  clearPidMap(session.stable.map);
  drainSource(ring);
  PsiState& psi = session.psi;
  psi.patVersion = static_cast<std::uint16_t>(psi.patVersion + 1);
  psi.pmtVersion = static_cast<std::uint16_t>(psi.pmtVersion + 1);
  forgetSdtService(session.sdt);
  for (int i = 0; i < kPatsAfterZap; ++i) writePatPacket(session, ring);
}

// The states, each entered with its deadline in one place:
//   st_waitforcapmt    kStandbyWait: no CA PMT message, the box is in standby; the stream ends
//   st_waitafterzap    the after-zap delay, on time: the ring starts over, st_waitforpmt
//   st_waitforpmt      kPmtWait, then kPmtWaitLast or the first readiness: streaming starts
//                      without the PMT
//   st_startstreaming  none: passed through on the way to st_streaming
//   st_streaming       none

void enterState(LiveSession& session, StreamState state, MonotonicTime deadline, bool onTime = false) {
  setState(session, state);
  session.deadline = deadline;
  session.deadlineOnTime = onTime;
}

void enterStreaming(LiveSession& session, const TsRing& ring, std::span<ClientWriter> writers) {
  enterState(session, st_streaming, kNoDeadline);
  // The new service's PAT and PMT go out now, not once the stream has filled the ring.
  for (ClientWriter& writer : writers) {
    if (writer.fd >= 0) sendPromptly(writer, ringFill(ring, writer.unsent));
  }
}

// Passed through: the PES filters start in the same step, behind one more PAT.
void enterStartStreaming(LiveSession& session, TsRing& ring, std::span<ClientWriter> writers) {
  enterState(session, st_startstreaming, kNoDeadline);
  writePatPacket(session, ring);
  session.lastPsi = std::chrono::steady_clock::now();
  logMessage("extra pat\n");
  addPcrEntry(session);
  for (DemuxEntry& entry : demuxEntries(session.demux)) {
    if (entry.type != DemuxEntryType::section) openAndStart(entry);
  }
  setNice(config().streamingpriority);
  enterStreaming(session, ring, writers);
}

// The section filters run; without the PMT, streaming starts at the deadline.
void enterWaitForPmt(LiveSession& session, MonotonicTime now) {
  enterState(session, st_waitforpmt, now + kPmtWait);
  session.pmtWaitEnding = false;
  for (DemuxEntry& entry : demuxEntries(session.demux)) {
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
  for (DemuxEntry& entry : demuxEntries(session.demux)) {
    if (entry.type == DemuxEntryType::section && entry.fd == 0) openAndStart(entry);
  }
}

// Each message of the read that names a service is a zap of its own, in the order sent: the
// second of two waits the full delay after the zap, and only the last one's filters are ever
// opened. True when a service was named.
bool readCaMessages(LiveSession& session, const TsRing& ring) {
  const MonotonicTime now = std::chrono::steady_clock::now();
  setNice(config().defaultpriority);
  const std::span<const ExtraPid> extraPids = session.settings.extraPids.list();
  CaRead read = readCapmt(session.ca, session.psi, session.demux, extraPids);
  bool named = false;
  while (read == CaRead::zap) {
    named = true;
    serviceNamed(session, now);
    finishZap(session.psi, ring);
    read = takeNextCapmt(session.ca, session.psi, session.demux, extraPids);
  }
  if (read == CaRead::ended) requestQuit();
  return named;
}

// While streaming a section only waits for the next lap, so the filters are not watched: each
// repetition of a section would wake the loop. They are read out just before the paced source
// read instead. In the waiting states a section ends the wait, so it wakes the loop at once.
bool sectionsWakeTheLoop(const LiveSession& session) { return session.state != st_streaming; }

// Whether select found anything ready: it leaves only the ready descriptors in the sets.
bool anythingReady(const WatchSets& ready) {
  for (int fd = 0; fd <= ready.highest; ++fd) {
    if (isReady(ready.read, fd) || isReady(ready.write, fd)) return true;
  }
  return false;
}

// The paced source read: watched once it is due (always outside st_streaming); otherwise the
// time until it is due.
std::optional<microseconds> watchSource(const LiveSession& session, SourceReader& reader, WatchSets& sets) {
  const std::int32_t usecUntilDue = usecUntilReadDue(reader);
  if (!readDue(usecUntilDue, session.state)) return microseconds{usecUntilDue};
  watchDescriptor(sets, sets.read, sourceFd());
  scheduleNextRead(reader, usecUntilDue);
  return std::nullopt;
}

}  // namespace

void setState(LiveSession& session, StreamState next) {
  logMessage("setState %s => %s\n", stateName(session.state), stateName(next));
  session.state = next;
}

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

void viewerJoined(LiveSession& session, TsRing& ring) {
  if (session.state == st_streaming) writePsiPackets(session, ring);
  // Without a PAT before the PMT, a player passes the PMT over.
  if (session.state == st_waitforpmt) writePatPacket(session, ring);
}

void pmtSectionRead(LiveSession& session, TsRing& ring, std::span<ClientWriter> writers, const DemuxEntry& entry,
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
    if (session.state != st_waitafterzap) {
      logRepeated(notPmtLines, "section of table %02x, program %d on pid %x is no pmt of program %d, not taken\n",
                  section[0], (section[3] << 8) | section[4], static_cast<unsigned>(entry.pid), psi.programNumber);
    }
    return;
  }
  if (session.state == st_waitafterzap) {
    // Fast zap: the new service's own PMT ends the wait at once.
    logMessage("pmt of program %d after %ld ms => init demux\n", psi.programNumber,
               static_cast<long>(std::chrono::duration_cast<milliseconds>(now - session.zapTime).count()));
    afterZapInitialisation(session, ring);
    enterWaitForPmt(session, now);
  }
  psi.pcrPid = static_cast<std::uint16_t>(((section[8] & 0x1F) << 8) | section[9]);
  std::copy(section.begin(), section.end(), psi.pmtSection.begin());
  psi.pmtSectionLength = static_cast<std::int32_t>(section.size());
  // While streaming the section only waits for the next lap (or `psiinterval`).
  if (session.state != st_waitforpmt) return;
  // On the PID the PAT names, whichever filter the section came by.
  writePmtPackets(session, ring, demuxEntries(session.demux)[0]);
  enterStartStreaming(session, ring, writers);
}

void deadlinePassed(LiveSession& session, TsRing& ring, std::span<ClientWriter> writers, MonotonicTime now) {
  switch (session.state) {
    case st_waitforcapmt:
      logMessage("timeout on waitforcapmt, box probably in standby => exit\n");
      logFlush();
      session.deadline = kNoDeadline;
      requestQuit();
      break;
    case st_waitafterzap:
      logMessage("timeout after zap => init demux\n");
      afterZapInitialisation(session, ring);
      enterWaitForPmt(session, now);
      break;
    case st_waitforpmt:
      if (!session.pmtWaitEnding) {
        session.pmtWaitEnding = true;
        session.deadline = now + kPmtWaitLast;
        break;
      }
      enterStartStreaming(session, ring, writers);
      break;
    case st_init:
    case st_streaming:
    case st_startstreaming:
      session.deadline = kNoDeadline;
      break;
  }
}

std::optional<microseconds> liveWatch(LiveSession& session, SourceReader& reader, WatchSets& sets) {
  watchDescriptor(sets, sets.read, capmtFd());
  // Streaming has no deadline and reads no clock for it.
  std::optional<microseconds> wait;
  if (session.deadline != kNoDeadline) wait = deadlineWait(session, std::chrono::steady_clock::now());
  if (sourceFd() == -1 || demuxEntries(session.demux).empty()) return wait;
  const StreamState state = session.state;
  if (state == st_streaming || state == st_waitforpmt) {
    if (const std::optional<microseconds> untilRead = watchSource(session, reader, sets)) wait = std::min(wait.value_or(*untilRead), *untilRead);
  }
  if (!sectionsWakeTheLoop(session)) return wait;
  for (const DemuxEntry& entry : demuxEntries(session.demux)) {
    if (isOpenSection(entry) || isOpenServiceTable(entry)) watchDescriptor(sets, sets.read, entry.fd);
  }
  return wait;
}

void liveDispatch(LiveSession& session, TsRing& ring, std::span<ClientWriter> writers, const WatchSets& ready) {
  // A delay set by this pass's zap is not yet due: the next select looks at the CA socket
  // first, so that a message that follows at once replaces the zap before its filters open.
  const bool named = isReady(ready.read, capmtFd()) && readCaMessages(session, ring);
  // Only the waiting states have a use for the time; streaming reads no clock here.
  const bool waiting = session.deadline != kNoDeadline;
  const MonotonicTime now = waiting ? std::chrono::steady_clock::now() : MonotonicTime{};
  // While streaming, the sections of the moment the source is read: the lap's PSI then uses the newest.
  const bool sourceRead = isReady(ready.read, sourceFd());
  if (sectionsWakeTheLoop(session) || sourceRead) {
    readSections(session, ring, writers, ready.read, !sectionsWakeTheLoop(session), now);
  }
  // Past kPmtWait, whatever is ready ends the wait, unless it was the PMT itself.
  if (session.state == st_waitforpmt && session.pmtWaitEnding && anythingReady(ready)) {
    logMessage("state > 4, insert generated pmt\n");
    enterStartStreaming(session, ring, writers);
  }
  if (waiting && !named && deadlineDue(session, now)) deadlinePassed(session, ring, writers, now);
}

}  // namespace kv
