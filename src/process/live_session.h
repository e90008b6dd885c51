// The live stream sequence in one place: the session's state (stream state, demux table, PSI)
// and the deadline of each state, set together by one enter function per state, and the events
// that move it (a CA PMT message that names a service, a PMT section, the deadline); the PSI it
// puts into the ring is process/session_psi. The event loop asks it what to watch and how long
// select may wait, and hands it what became ready; start-up enters st_waitforcapmt once the CA
// daemon is connected.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "buffer/client_writer.h"
#include "buffer/ring.h"
#include "buffer/source_reader.h"
#include "buffer/stream_state.h"
#include "process/watch_sets.h"
#include "psi/audio_preference.h"
#include "psi/psi_state.h"
#include "psi/sdt.h"
#include "psi/stable_pids.h"
#include "service/capmt_reader.h"
#include "service/demux_entry.h"
#include "service/extra_pids.h"

namespace kv {

using MonotonicTime = std::chrono::steady_clock::time_point;
inline constexpr MonotonicTime kNoDeadline = MonotonicTime::max();

// How long the waiting states last (st_waitafterzap waits `delayafterzap` after the first zap).
inline constexpr std::chrono::milliseconds kStandbyWait{500};
inline constexpr std::chrono::microseconds kFirstZapDelay{50};
inline constexpr std::chrono::milliseconds kPmtWait{2500};
// After kPmtWait the wait for the PMT ends at the first pass in which select finds anything
// ready ("state > 4, insert generated pmt"), or silently at the latest this much later.
inline constexpr std::chrono::milliseconds kPmtWaitLast{1000};

// The connection's own settings: the configuration's, with the live URL's keys applied over them
// at start-up; unchanged once the stream runs.
struct ConnectionSettings {
  ExtraPids extraPids;         // the `extrapid` lines, then the URL's pmt=, apid= and vpid=
  AudioWishKeys audioWish;     // lang=, langpid=
  PriorityList audioPriority;  // `audiochannelspriority`, split once
  bool stablePids = false;     // stablepids= when given, else the configuration's `stablepids`
  bool movingPids = false;     // with stablePids: each change of codecs moves every stream on (2)
};

struct LiveSession {
  // In file mode st_streaming from the start.
  StreamState state = st_init;
  ConnectionSettings settings;
  // When the wait of the current state ends; kNoDeadline while streaming.
  MonotonicTime deadline = kNoDeadline;
  // The after-zap delay is the zap's cost to the viewer: it must not end late by select's slack.
  bool deadlineOnTime = false;
  bool firstZap = true;
  // st_waitforpmt has passed kPmtWait: any readiness ends it.
  bool pmtWaitEnding = false;
  // Services named so far, so that the viewers' figures can be logged at each zap.
  std::uint32_t zaps = 0;
  // The last zap, for the fast zap's log line.
  MonotonicTime zapTime{};
  // When the last PAT and PMT went into the ring, for `psiinterval`.
  MonotonicTime lastPsi{};
  CaReader ca;
  // The current service's filters, refilled by the CA PMT reader at every zap. The signal
  // handler closes them through the pointer start-up gives process/shutdown.
  DemuxTable demux;
  // The generated PSI: PAT and PMT, the one-service SDT and, with stable PIDs, the rewritten
  // PMT with its PID map.
  PsiState psi;
  SdtState sdt;
  StablePsi stable;
  // A section as read from the PMT filter: it reaches psi.pmtSection only once it is taken, so
  // a section passed over (too short, another program's) cannot overwrite the one kept.
  std::array<std::uint8_t, kPmtSectionSize> sectionRead{};
};

// The only writer of the stream state; logs "setState <old> => <new>" on every call.
void setState(LiveSession& session, StreamState next);

// The state after start-up in live mode, with the CA daemon connected.
void enterWaitForCapmt(LiveSession& session, MonotonicTime now);

// The events. A CA PMT message named a service: the reader has made its demux entries.
void serviceNamed(LiveSession& session, MonotonicTime now);
// A section has been read from this section filter. The events that can start streaming have
// the client writers (those with a client) send the new service's PSI promptly.
void pmtSectionRead(LiveSession& session, TsRing& ring, std::span<ClientWriter> writers, const DemuxEntry& entry,
                    std::span<const std::uint8_t> section, MonotonicTime now);
// The state's deadline has come.
void deadlinePassed(LiveSession& session, TsRing& ring, std::span<ClientWriter> writers, MonotonicTime now);
// A viewer joined with its reader at writeptr: while streaming a PAT, the PMT and the SDT go in
// now, so that its stream starts with them (the others get them once more, as at a lap); while
// the PMT is awaited a PAT goes in, and the PMT follows as it comes; in the other waiting states
// the zap's own PAT and PMT are still to come.
void viewerJoined(LiveSession& session, TsRing& ring);

// How long select may wait from `now` for the state's deadline; none without one. A wait for an
// on-time deadline that is long enough for select's slack to matter first ends 1/64 short of it.
std::optional<std::chrono::microseconds> deadlineWait(const LiveSession& session, MonotonicTime now);
// Whether the deadline has come at `now` (what is left of it is not worth another select).
bool deadlineDue(const LiveSession& session, MonotonicTime now);

// The event loop's points. liveWatch adds what the state watches (the CA socket, the open
// section filters outside streaming, the source when the pacing admits a read) and returns how
// long select may wait: until the state's deadline or the next paced read, whichever is nearer;
// none for no limit.
std::optional<std::chrono::microseconds> liveWatch(LiveSession& session, SourceReader& reader, WatchSets& sets);
// After select: the CA socket, the section filters (while streaming all of them, read out when
// the source is ready, just before its read), then the deadline.
void liveDispatch(LiveSession& session, TsRing& ring, std::span<ClientWriter> writers, const WatchSets& ready);
}  // namespace kv
