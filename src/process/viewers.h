// Several viewers on one live stream (`maxviewers` above 1). A new live request first offers its
// client to the running stream over that stream's Unix socket (pmtsocket + ".viewers") and ends
// once it is taken; without a running stream it claims the socket and becomes one. The running
// stream takes each client on as one more client writer of its one ring, answers it, and drops
// each that has gone or stalls. Start-up offers and claims; the event loop takes on and drops.
#pragma once

#include <sys/un.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "buffer/client_writer.h"
#include "process/live_session.h"
#include "process/stream_slots.h"
#include "process/viewer_handoff.h"
#include "process/watch_sets.h"

namespace kv {

// How long a new request waits for the running stream's reply before it takes the stream over.
inline constexpr std::chrono::milliseconds kOfferReplyWait{2000};
// A viewer with bytes waiting that has taken none for this long is closed.
inline constexpr std::chrono::seconds kViewerStallLimit{5};

using SocketPath = std::array<char, sizeof(sockaddr_un::sun_path)>;

// What the running stream keeps for its viewers; the event loop holds it. Unused (listenFd -1)
// with one viewer.
struct ViewerShare {
  int listenFd = -1;
  SocketPath path{};
  // One stream slot per viewer (when the slots are counted): slotOf[i] is writer i's, -1 none.
  std::array<int, kMaxRingReaders> slotOf{};
  // The first viewer's keys, which the stream keeps.
  HandOff keys;
  // The last zap whose figures were logged.
  std::uint32_t zapsLogged = 0;
};

// pmtsocket + ".viewers"; false, with a line, when it does not fit a socket address.
bool viewerSocketPath(SocketPath& path);

enum class Offer : std::uint8_t {
  taken,     // the running stream serves the client: this process ends without a word to it
  full,      // the running stream has no room: 503
  noStream,  // nobody listens, or the stream is ending: this process takes the stream
  refused,   // a file there refuses connections, twice: a stream that died; this one takes it
  failed,    // the socket cannot be used (with a line): 503, ending nobody
};
// Connects to the running stream (same user only), sends the keys with the client socket
// `clientFd` and waits up to kOfferReplyWait for the reply.
Offer offerViewer(const SocketPath& path, std::string_view keys, int clientFd);

enum class Claim : std::uint8_t {
  claimed,  // this process listens for viewers now
  rival,    // another request claimed it at the same moment: offer the client to it
  failed,   // with a line: the stream goes on with its one viewer
};
// Binds and listens on the socket (mode 0600); with `staleFileThere` (the offer was refused)
// the file there goes first. A file that appears meanwhile is a rival's.
Claim claimViewerSocket(ViewerShare& share, const SocketPath& path, bool staleFileThere);

// Once the stream is had: the first viewer (writers[0]) with its keys and the slot start-up took
// for it. A client that has gone ends only its own writer from now on (SIGPIPE is blocked).
void startSharing(ViewerShare& share, std::string_view keys, std::span<ClientWriter> writers, const StreamSlots& slots);

// The event loop's points: the socket in the read set; after select, a viewer handed over is
// taken on (answered, its reader attached at writeptr, PSI first) or refused as full; then each
// viewer whose writes failed or that stalled is closed, the last one ending the process; at a
// zap the viewers' figures go to the log.
void watchViewers(const ViewerShare& share, WatchSets& sets);
void takeOnViewers(ViewerShare& share, LiveSession& session, std::span<ClientWriter> writers, StreamSlots& slots,
                   const WatchSets& ready);
void dropGoneViewers(ViewerShare& share, std::span<ClientWriter> writers, StreamSlots& slots);
void logViewersAtZap(ViewerShare& share, const LiveSession& session, std::span<const ClientWriter> writers);
// At the end: the socket goes first, then every viewer but the first (whose connection the
// usual close ends) is closed.
void endSharing(ViewerShare& share, std::span<ClientWriter> writers, StreamSlots& slots);

}  // namespace kv
