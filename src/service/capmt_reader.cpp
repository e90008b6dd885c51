#include "service/capmt_reader.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "buffer/source_reader.h"
#include "config/config.h"
#include "config/log.h"
#include "psi/psi_state.h"
#include "psi/sdt.h"
#include "psi/stream_kind.h"
#include "service/capmt_framer.h"
#include "service/capmt_message.h"
#include "state/state.h"

namespace kv {
namespace {

constexpr const char* kDvrDevice = "/dev/dvb/card0/dvr1";

// What the daemon can have written again and again without naming a service.
RepeatedLine skippedLines{"capmt: bytes without a message tag skipped", 5};
RepeatedLine refusedLines{"capmt message refused", 5};
RepeatedLine dataLines{"data from capmt", 5};
RepeatedLine waitingLines{"we're waiting..", 5};

bool reopenDvr() {
  if (sourceFd() != -1) {
    close(sourceFd());
    setSourceFd(-1);
  }
  const char* path = rootedPath(kDvrDevice);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    logMessage("cannot open %s again at a zap: %s => exit\n", path, std::strerror(errno));
    logFlush();
    return false;
  }
  setSourceFd(fd);
  return true;
}

// An accepted message with a PMT PID: the service it names replaces the running one, up to the
// entries; the session changes the state, then finishZap logs the PMT PID and drains. False
// when the DVR device cannot be opened again.
bool zap(const CaPmt& parsed, bool modernStreams, PsiState& psi, DemuxTable& demux, std::span<const ExtraPid> extraPids) {
  psi.programNumber = parsed.programNumber;
  destroyDemuxEntries(demux);
  if (!reopenDvr()) return false;
  logMessage("zap detected\n");
  logFlush();
  psi.pmtSectionLength = 0;
  for (std::size_t i = 0; i < parsed.pmtPidCount; ++i) {
    psi.pmtpid = parsed.pmtPids[i];
    logMessage("PMT = %x\n", psi.pmtpid);
  }
  appendDemuxEntry(demux, psi.pmtpid, DemuxEntryType::section, 0);
  for (const CaStream& stream : std::span<const CaStream>{parsed.streams.data(), parsed.streamCount}) {
    if (auto type = entryTypeForStream(stream.streamType, stream.pid, modernStreams)) {
      appendDemuxEntry(demux, stream.pid, *type, stream.streamType);
    }
  }
  appendExtraPidEntries(demux, extraPids);
  if (config().servicename > 0) appendDemuxEntry(demux, kSdtPid, DemuxEntryType::serviceTable, 0);
  return true;
}

// Without a PMT PID (no 0x84 descriptor, or PID 0, the PAT's) the PAT would point at a PMT
// of another service or at itself: such a message is waited past like a malformed one.
bool namesPmtPid(const CaPmt& parsed) {
  return parsed.pmtPidCount > 0 && parsed.pmtPids[parsed.pmtPidCount - 1] != 0;
}

// "data from capmt" comes before anything of a message is taken, and for every read. A zap
// always has it; messages that name no service have it a few times between zaps.
void announce(CaReader& reader, bool namesService) {
  reader.readUnannounced = false;
  if (namesService) {
    logMessage("data from capmt\n");
  } else {
    logRepeated(dataLines, "data from capmt\n");
  }
  logFlush();
}

// One whole message from the framer.
CaRead takeMessage(CaReader& reader, const CaFrame& frame, PsiState& psi, DemuxTable& demux, std::span<const ExtraPid> extraPids) {
  CaPmt& parsed = reader.parsed;
  parseCaPmt(frame.message, frame.payloadOffset, parsed);
  const bool namesService = parsed.outcome == CaPmtOutcome::accepted && namesPmtPid(parsed);
  announce(reader, namesService);
  if (!namesService) {
    switch (parsed.outcome) {
      case CaPmtOutcome::otherTag:
      case CaPmtOutcome::malformed:
        logRepeated(refusedLines, "capmt message with lengths past its end, ignored\n");
        break;
      case CaPmtOutcome::notForService:
        break;
      case CaPmtOutcome::accepted:
        if (parsed.pmtPidCount == 0) {
          logRepeated(refusedLines, "capmt message without a PMT PID (no 0x84 descriptor), ignored\n");
        } else {
          logRepeated(refusedLines, "pmt = 0\n");
        }
        break;
    }
    logRepeated(waitingLines, "we're waiting..\n");
    return CaRead::nothing;
  }
  return zap(parsed, reader.modernStreams, psi, demux, extraPids) ? CaRead::zap : CaRead::ended;
}

// What the framer reports besides a message, each kind announced as a message of its own:
// bytes without a tag are a message of another tag, a length field that gives no length is a
// message with no payload (nothing more is logged of it).
void reportFrame(CaReader& reader, const CaFrame& frame) {
  if (frame.skipped > 0) {
    if (!reader.skippingRefused) announce(reader, false);
    logRepeated(skippedLines, "capmt: %zu bytes without a message tag skipped\n", frame.skipped);
  }
  reader.skippingRefused = false;
  if (frame.kind == CaFrameKind::badLength) {
    announce(reader, false);
  } else if (frame.kind == CaFrameKind::tooLong) {
    announce(reader, false);
    logRepeated(refusedLines, "capmt message with %llu payload bytes is longer than %zu bytes, skipped\n",
                static_cast<unsigned long long>(frame.payloadLength), kCaPmtBufferSize);
    reader.skippingRefused = true;
  } else if (frame.kind == CaFrameKind::needMore && (reader.readUnannounced || reader.framer.heldLength > 0)) {
    // A message begun in this read (or continued by it) and not yet whole.
    announce(reader, false);
  }
}

// The messages of the last read, up to the first that names a service.
CaRead takeUnread(CaReader& reader, PsiState& psi, DemuxTable& demux, std::span<const ExtraPid> extraPids) {
  // A signal that ends the process leaves the rest unread.
  while (!quitRequested()) {
    const CaFrame frame = caFramerNext(reader.framer, reader.unread);
    reportFrame(reader, frame);
    if (frame.kind == CaFrameKind::needMore) break;
    if (frame.kind != CaFrameKind::message) continue;
    const CaRead taken = takeMessage(reader, frame, psi, demux, extraPids);
    if (taken != CaRead::nothing) return taken;
  }
  reader.unread = {};
  return CaRead::nothing;
}

}  // namespace

std::optional<DemuxEntryType> entryTypeForStream(std::uint8_t streamType, std::uint16_t pid, bool modernStreams) {
  const StreamRules rules{.source = StreamSource::caPmt, .modernStreams = modernStreams};
  switch (classifyStream(rules, streamType, pid, {})) {
    case StreamKind::video:
      return DemuxEntryType::video;
    case StreamKind::audio:
      return DemuxEntryType::audio;
    case StreamKind::subtitles:
    case StreamKind::teletext:
    case StreamKind::other:
      break;
  }
  return std::nullopt;
}

CaRead readCapmt(CaReader& reader, PsiState& psi, DemuxTable& demux, std::span<const ExtraPid> extraPids) {
  reader.unread = {};
  reader.readUnannounced = true;
  const ssize_t n = recv(capmtFd(), reader.received.data(), reader.received.size(), MSG_DONTWAIT);
  if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
    const int error = errno;
    announce(reader, true);
    if (n == 0) {
      logMessage("capmt connection closed by the CA daemon => exit\n");
    } else {
      logMessage("capmt read failed: %s => exit\n", std::strerror(error));
    }
    logFlush();
    return CaRead::ended;
  }
  if (n < 0) {
    announce(reader, false);
    return CaRead::nothing;
  }
  reader.unread = {reader.received.data(), static_cast<std::size_t>(n)};
  return takeUnread(reader, psi, demux, extraPids);
}

void finishZap(const PsiState& psi, const TsRing& ring) {
  logMessage("pmtpid = %d %x, waiting to initialise\n", psi.pmtpid, psi.pmtpid);
  logFlush();
  drainSource(ring);
  // The count of what the daemon sent before it that was left out of the log.
  logRepeatSummaries();
  logMessage("we're waiting..\n");
  logFlush();
}

CaRead takeNextCapmt(CaReader& reader, PsiState& psi, DemuxTable& demux, std::span<const ExtraPid> extraPids) {
  return takeUnread(reader, psi, demux, extraPids);
}

}  // namespace kv
