#include "process/viewer_request.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "config/log.h"
#include "config/runtime_folder.h"

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

// A connection refused once may be a rival between its bind and its listen: asked again after this.
constexpr long kRefusedRetryNs = 20'000'000;
constexpr long kBacklogRetryNs = 10'000'000;

void sleepFor(long nanoseconds) {
  const timespec step{0, nanoseconds};
  nanosleep(&step, nullptr);
}

enum class Connected : std::uint8_t { yes, nobody, refused, failed };

Connected connectTo(int fd, const ViewerSocket& place, Clock::time_point deadline) {
  bool refusedBefore = false;
  while (true) {
    if (connectViewerSocket(fd, place) == 0) return Connected::yes;
    const int error = errno;
    if (error == ENOENT) return Connected::nobody;
    const bool late = Clock::now() >= deadline;
    if (error == ECONNREFUSED) {
      if (refusedBefore || late) return Connected::refused;
      refusedBefore = true;
      sleepFor(kRefusedRetryNs);
    } else if ((error == EAGAIN || error == EINTR) && !late) {
      sleepFor(kBacklogRetryNs);  // the stream's backlog is full for a moment
    } else {
      logMessage("cannot reach the running stream at %s/%s: %s\n", runtimeFolderPath(), kViewerSocketName,
                 std::strerror(error));
      return Connected::failed;
    }
  }
}

Offer exchange(int fd, const ViewerSocket& place, std::string_view keys, int clientFd) {
  // connect() follows links: a link where the socket goes would hand the client to whatever
  // socket it leads to. Only this user's socket itself is used, in a folder where nobody else
  // can swap it.
  struct stat status{};
  if (fstatat(place.folderFd, kViewerSocketName, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Offer::noStream;
    logMessage("cannot reach the running stream at %s/%s: %s\n", runtimeFolderPath(), kViewerSocketName,
               std::strerror(errno));
    return Offer::failed;
  }
  if (!S_ISSOCK(status.st_mode) || status.st_uid != geteuid()) {
    logMessage("the viewer socket %s/%s is no socket of this user, not used\n", runtimeFolderPath(), kViewerSocketName);
    return Offer::failed;
  }
  const Clock::time_point deadline = Clock::now() + kOfferReplyWait;
  switch (connectTo(fd, place, deadline)) {
    case Connected::yes:
      break;
    case Connected::nobody:
      return Offer::noStream;
    case Connected::refused:
      return Offer::refused;
    case Connected::failed:
      return Offer::failed;
  }
  // Another user's socket there must not get the client.
  if (!sameUserPeer(fd)) {
    logMessage("the viewer socket %s/%s belongs to another user, not used\n", runtimeFolderPath(), kViewerSocketName);
    return Offer::failed;
  }
  // A stream that has closed its socket meanwhile is ending.
  if (!sendHandOff(fd, keys, clientFd)) return Offer::noStream;
  const std::optional<std::uint8_t> reply = awaitReply(fd, deadline);
  if (!reply) return Offer::noStream;
  if (*reply == static_cast<std::uint8_t>(HandOffReply::taken)) return Offer::taken;
  if (*reply == static_cast<std::uint8_t>(HandOffReply::full)) return Offer::full;
  logMessage("the running stream replied %02x, not understood\n", *reply);
  return Offer::failed;
}

}  // namespace

Offer offerViewer(const ViewerSocket& place, std::string_view keys, int clientFd) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    logMessage("viewer socket: %s\n", std::strerror(errno));
    return Offer::failed;
  }
  const Offer outcome = exchange(fd, place, keys, clientFd);
  close(fd);
  return outcome;
}

}  // namespace kv
