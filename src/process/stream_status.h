// The live stream's status for browsers and home-automation scripts (`web = 1`): the service,
// its streams and the viewers with their bytes, as JSON in the runtime folder (status.json),
// which a request for /status.json reads without waiting on the
// stream. The event loop notes the status after every pass; the file is written whole (a new
// file renamed into place) only when a zap, the service's PMT or name, or the viewers changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>

#include "buffer/client_writer.h"
#include "process/live_session.h"

namespace kv {

// What the status says, taken from the live session and its client writers.
struct StreamStatus {
  int pid = 0;  // of the streaming instance: a reader trusts the file while it runs
  std::time_t since = 0;
  std::time_t zapped = 0;
  std::uint32_t zaps = 0;
  std::uint16_t programNumber = 0;
  std::uint16_t pmtPid = 0;
  std::span<const std::uint8_t> pmtSection;  // empty until the service's PMT has come
  std::span<const std::uint8_t> name;        // with `servicename`, once the SDT entry has come
  std::span<const std::uint8_t> provider;
  std::span<const ClientWriter> writers;  // those with fd -1 are no viewers
};

// Pure: the status as one JSON object and a newline into `out`; its length, or 0 when it does
// not fit. Texts from the broadcast keep their printable ASCII (other bytes become "?").
std::size_t formatStreamStatus(std::span<char> out, const StreamStatus& status);

// What the status was last written for.
struct StatusNote {
  int folderFd = -1;  // the runtime folder, opened at the first write
  bool written = false;
  std::uint32_t zaps = 0;
  std::int32_t pmtSectionLength = 0;
  std::uint16_t pmtVersion = 0;
  bool haveName = false;
  std::uint16_t sdtVersion = 0;
  int viewers = 0;
  std::time_t since = 0;
  std::time_t zapped = 0;
};

// After every pass of a live stream's loop, with `web` set: writes the file when what it says
// has changed (a failure is logged a few times, and the stream goes on).
void noteStreamStatus(StatusNote& note, const LiveSession& session, std::span<const ClientWriter> writers);

}  // namespace kv
