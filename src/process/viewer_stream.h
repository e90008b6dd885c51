// The streaming side of several viewers on one live stream (`maxviewers` above 1): the running
// stream claims the viewers' socket, takes each offered client on as one more client writer of its
// one ring, answers it, and drops each that has gone or stalls. Start-up claims; the event loop the rest.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "buffer/client_writer.h"
#include "buffer/ring.h"
#include "process/live_session.h"
#include "process/stream_slots.h"
#include "process/viewer_socket.h"
#include "process/watch_sets.h"

namespace kv {

// A viewer with bytes waiting that has taken none for this long is closed.
inline constexpr std::chrono::seconds kViewerStallLimit{5};

// Connections to the viewers' socket whose hand-off has not arrived yet, waited for by the
// event loop, never by a blocking receive; the oldest gives way when more come.
inline constexpr std::size_t kMaxPendingHandOffs = 8;

// What the running stream keeps for its viewers; the event loop holds it. Unused (listenFd -1)
// with one viewer.
struct ViewerShare {
  int listenFd = -1;
  // In the order they were accepted; -1 past pendingCount.
  std::array<int, kMaxPendingHandOffs> pending{};
  std::size_t pendingCount = 0;
  // What each viewer has sent since it was taken on, read and thrown away; its socket is
  // watched for its end until this reaches a bound.
  std::array<std::int32_t, kMaxRingReaders> inputTaken{};
  // One stream slot per viewer (when the slots are counted): slotOf[i] is writer i's, -1 none.
  std::array<int, kMaxRingReaders> slotOf{};
  // The first viewer's keys, which the stream keeps.
  HandOff keys;
  // The last zap whose figures were logged.
  std::uint32_t zapsLogged = 0;
};

enum class Claim : std::uint8_t {
  claimed,  // this process listens for viewers now
  rival,    // another request claimed it at the same moment: offer the client to it
  failed,   // with a line: the stream goes on with its one viewer
};
// Binds and listens on the socket (mode 0600); with `staleFileThere` (the offer was refused)
// the file there goes first. A file that appears meanwhile is a rival's.
Claim claimViewerSocket(ViewerShare& share, const ViewerSocket& place, bool staleFileThere);

// Once the stream is had: the first viewer (writers[0]) with its keys and the slot start-up took
// for it. A client that has gone ends only its own writer from now on (SIGPIPE is blocked).
void startSharing(ViewerShare& share, std::string_view keys, std::span<ClientWriter> writers, const StreamSlots& slots);

// The event loop's points: the socket, the connections whose hand-off is awaited and each
// viewer's socket (for its end) in the read set. After select, a viewer whose connection has
// ended (end of file, reset) is marked gone; then each viewer gone, failed or stalled is closed,
// the last one ending the process; then a hand-off that has arrived is taken on (answered, its
// reader attached at writeptr, PSI first) or refused as full, so that a client that has just
// left frees its place for one that comes back at once. At a zap the viewers' figures go to
// the log.
void watchViewers(const ViewerShare& share, std::span<const ClientWriter> writers, WatchSets& sets);
void noticeLeftViewers(ViewerShare& share, std::span<ClientWriter> writers, const WatchSets& ready);
void dropGoneViewers(ViewerShare& share, TsRing& ring, std::span<ClientWriter> writers, StreamSlots& slots);
void takeOnViewers(ViewerShare& share, LiveSession& session, TsRing& ring, std::span<ClientWriter> writers,
                   StreamSlots& slots, const WatchSets& ready);
void logViewersAtZap(ViewerShare& share, const LiveSession& session, std::span<const ClientWriter> writers);
// At the end: the socket and the connections still awaited go first, then every viewer but the
// first (whose connection the usual close ends) is closed.
void endSharing(ViewerShare& share, TsRing& ring, std::span<ClientWriter> writers, StreamSlots& slots);

}  // namespace kv
