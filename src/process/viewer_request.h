// The requesting side of several viewers on one live stream (`maxviewers` above 1): a new live
// request offers its client to the running stream over the viewers' socket and ends once it is
// taken. Start-up calls it; without a running stream start-up claims the socket (viewer_stream).
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "process/viewer_socket.h"

namespace kv {

// How long a new request waits for the running stream's reply before it takes the stream over.
inline constexpr std::chrono::milliseconds kOfferReplyWait{2000};

enum class Offer : std::uint8_t {
  taken,     // the running stream serves the client: this process ends without a word to it
  full,      // the running stream has no room: 503
  noStream,  // nobody listens, or the stream is ending: this process takes the stream
  refused,   // a file there refuses connections, twice: a stream that died; this one takes it
  failed,    // the socket cannot be used (with a line): 503, ending nobody
};
// Connects to the running stream (same user only), sends the keys with the client socket
// `clientFd` and waits up to kOfferReplyWait for the reply.
Offer offerViewer(const ViewerSocket& place, std::string_view keys, int clientFd);

}  // namespace kv
