#include "service/capmt_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "buffer/source_reader.h"
#include "buffer/time_value.h"
#include "config/config.h"
#include "config/log.h"
#include "psi/psi_state.h"
#include "service/capmt_message.h"
#include "state/state.h"

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kDvrDevice = "/dev/dvb/card0/dvr1";
constexpr std::uint16_t kLowestPrivateDataPid = 81;

std::array<std::uint8_t, kCaPmtBufferSize> message{};
CaPmt parsed;
bool firstZap = true;

enum class ReadResult { complete, closed, failed, timedOut };

// Reads exactly out.size() bytes from the blocking CA socket, waiting for each part no later
// than the deadline, so a daemon that stalls in the middle of a message cannot freeze the stream.
ReadResult readExactly(int fd, std::span<std::uint8_t> out, Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < out.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd wanted{fd, POLLIN, 0};
    if (left.count() <= 0) return ReadResult::timedOut;
    const int ready = poll(&wanted, 1, static_cast<int>(left.count()));
    if (ready == 0) return ReadResult::timedOut;
    if (ready < 0) {
      if (errno == EINTR && !quitRequested()) continue;
      return ReadResult::failed;
    }
    const ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n == 0) return ReadResult::closed;
    if (n < 0) {
      if (errno == EINTR && !quitRequested()) continue;
      return ReadResult::failed;
    }
    got += static_cast<std::size_t>(n);
  }
  return ReadResult::complete;
}

// A message too long for the buffer: its bytes are read and thrown away so that the next
// message starts where it should.
bool discard(int fd, std::uint64_t count, Clock::time_point deadline) {
  while (count > 0) {
    const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(count, message.size()));
    if (readExactly(fd, {message.data(), part}, deadline) != ReadResult::complete) return false;
    count -= part;
  }
  return true;
}

enum class MessageRead { complete, closed, none };

// Tag, length field and payload into `message`; the message length and the payload's offset.
MessageRead readMessage(int fd, std::size_t& length, std::size_t& payloadOffset) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kCaMessageWaitMs);
  const ReadResult header = readExactly(fd, {message.data(), kCaPmtHeaderSize}, deadline);
  if (header == ReadResult::closed || header == ReadResult::failed) return MessageRead::closed;
  if (header == ReadResult::timedOut) {
    logMessage("capmt message incomplete after %d ms, dropped\n", kCaMessageWaitMs);
    return MessageRead::none;
  }
  std::uint64_t payloadLength = message[3];
  payloadOffset = kCaPmtHeaderSize;
  if (caLengthIsLongForm(message[3])) {
    const std::size_t lengthBytes = caLengthByteCount(message[3]);
    // A long form without length bytes ends here, as does a length field cut short.
    if (lengthBytes == 0) return MessageRead::none;
    std::span<std::uint8_t> field{message.data() + kCaPmtHeaderSize, lengthBytes};
    if (readExactly(fd, field, deadline) != ReadResult::complete) {
      logMessage("capmt message incomplete after %d ms, dropped\n", kCaMessageWaitMs);
      return MessageRead::none;
    }
    payloadLength = caLongFormLength(field);
    payloadOffset += lengthBytes;
  }
  if (payloadLength == 0) return MessageRead::none;
  if (payloadLength > message.size() - payloadOffset) {
    logMessage("capmt message with %llu payload bytes is longer than %zu bytes, skipped\n",
               static_cast<unsigned long long>(payloadLength), message.size());
    if (!discard(fd, payloadLength, deadline)) {
      logMessage("capmt message incomplete after %d ms, dropped\n", kCaMessageWaitMs);
    }
    return MessageRead::none;
  }
  length = payloadOffset + static_cast<std::size_t>(payloadLength);
  if (readExactly(fd, {message.data() + payloadOffset, static_cast<std::size_t>(payloadLength)}, deadline) !=
      ReadResult::complete) {
    logMessage("capmt message incomplete after %d ms, dropped\n", kCaMessageWaitMs);
    return MessageRead::none;
  }
  return MessageRead::complete;
}

bool reopenDvr() {
  if (sourceFd() != -1) {
    close(sourceFd());
    setSourceFd(-1);
  }
  const int fd = open(rootedPath(kDvrDevice), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  setSourceFd(fd);
  return true;
}

void armAfterZapDelay() {
  TimeValue delay{0, firstZap ? kFirstZapDelayUsec : config().delayafterzap};
  timevalNormalise(delay);
  armSelectDeadline(std::int64_t{delay.seconds} * 1000000 + delay.microseconds);
  firstZap = false;
}

// An accepted message: the service it names replaces the running one. False when the DVR
// device cannot be opened again.
bool zap() {
  PsiState& psi = psiState();
  psi.programNumber = parsed.programNumber;
  destroyDemuxEntries();
  if (!reopenDvr()) return false;
  logMessage("zap detected\n");
  logFlush();
  psi.pmtSectionLength = 0;
  for (std::size_t i = 0; i < parsed.pmtPidCount; ++i) {
    psi.pmtpid = parsed.pmtPids[i];
    logMessage("PMT = %x\n", psi.pmtpid);
  }
  appendDemuxEntry(psi.pmtpid, DemuxEntryType::section, 0);
  if (psi.pmtpid == 0) {
    logMessage("pmt = 0\n");
    logFlush();
    return true;
  }
  for (const CaStream& stream : std::span<const CaStream>{parsed.streams.data(), parsed.streamCount}) {
    if (auto type = entryTypeForStream(stream.streamType, stream.pid)) {
      appendDemuxEntry(stream.pid, *type, stream.streamType);
    }
  }
  appendExtraPidEntries();
  setState(st_waitafterzap);
  setPmtWaitCount(0);
  armAfterZapDelay();
  logMessage("pmtpid = %d %x, waiting to initialise\n", psi.pmtpid, psi.pmtpid);
  logFlush();
  drainSource();
  return true;
}

}  // namespace

std::optional<DemuxEntryType> entryTypeForStream(std::uint8_t streamType, std::uint16_t pid) {
  switch (streamType) {
    case 0x01:  // MPEG-1 video
    case 0x02:  // MPEG-2 video
      return DemuxEntryType::video;
    case 0x03:  // MPEG-1 audio
    case 0x04:  // MPEG-2 audio
      return DemuxEntryType::audio;
    case 0x06:  // PES private data: audio unless it sits on one of the lowest PIDs
      if (pid >= kLowestPrivateDataPid) return DemuxEntryType::audio;
      return std::nullopt;
    default:
      break;
  }
  if (config().modernstreams <= 0) return std::nullopt;
  switch (streamType) {
    case 0x10:  // MPEG-4 part 2 video
    case 0x1B:  // H.264
    case 0x24:  // HEVC
      return DemuxEntryType::video;
    case 0x0F:  // AAC (ADTS)
    case 0x11:  // AAC (LATM)
    case 0x81:  // AC-3 as ATSC signals it
    case 0x87:  // E-AC-3 as ATSC signals it
      return DemuxEntryType::audio;
    default:
      return std::nullopt;
  }
}

void readCapmt() {
  logMessage("data from capmt\n");
  logFlush();
  std::size_t length = 0;
  std::size_t payloadOffset = 0;
  switch (readMessage(capmtFd(), length, payloadOffset)) {
    case MessageRead::closed:
      requestQuit();
      return;
    case MessageRead::none:
      return;
    case MessageRead::complete:
      break;
  }
  parseCaPmt({message.data(), length}, payloadOffset, parsed);
  switch (parsed.outcome) {
    case CaPmtOutcome::otherTag:
      return;
    case CaPmtOutcome::malformed:
      logMessage("capmt message with lengths past its end, ignored\n");
      break;
    case CaPmtOutcome::notForService:
      break;
    case CaPmtOutcome::accepted:
      if (!zap()) {
        requestQuit();
        return;
      }
      break;
  }
  logMessage("we're waiting..\n");
  logFlush();
}

void resetCapmtReader() { firstZap = true; }

}  // namespace kv
