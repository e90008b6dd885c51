#include "service/capmt_message.h"

#include "psi/bytes.h"

namespace kv {
namespace {

constexpr std::uint32_t kCaPmtTag = 0x9F8032;
constexpr std::uint8_t kPmtPidDescriptorTag = 0x84;
constexpr std::uint8_t kOkDescrambling = 1;
constexpr std::uint16_t kPidMask = 0x1FFF;
constexpr std::uint16_t kLengthMask = 0x0FFF;

bool acceptedListManagement(std::uint8_t value) {
  // 1 first, 3 only, 5 update; 0 more, 2 last and 4 add are parts of a list.
  return value == 1 || value == 3 || value == 5;
}

// The program-level descriptors after ca_pmt_cmd_id: every 0x84 one gives a PMT PID.
bool readProgramDescriptors(ByteReader descriptors, CaPmt& parsed) {
  while (!descriptors.atEnd()) {
    const std::uint8_t tag = descriptors.u8();
    ByteReader data = descriptors.sub(descriptors.u8());
    if (!descriptors.ok()) return false;
    if (tag != kPmtPidDescriptorTag) continue;
    const std::uint16_t pid = data.u16() & kPidMask;
    if (!data.ok() || parsed.pmtPidCount == parsed.pmtPids.size()) return false;
    parsed.pmtPids[parsed.pmtPidCount++] = pid;
  }
  return true;
}

bool readStreams(ByteReader streams, CaPmt& parsed) {
  while (!streams.atEnd()) {
    const std::uint8_t streamType = streams.u8();
    const std::uint16_t pid = streams.u16() & kPidMask;
    streams.skip(streams.u16() & kLengthMask);  // ca_pmt_cmd_id and CA descriptors
    if (!streams.ok() || parsed.streamCount == parsed.streams.size()) return false;
    parsed.streams[parsed.streamCount++] = CaStream{streamType, pid};
  }
  return true;
}

}  // namespace

std::uint64_t caLongFormLength(std::span<const std::uint8_t> lengthBytes) {
  constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;
  std::uint64_t length = 0;
  for (std::uint8_t byte : lengthBytes) {
    length = (length << 8) | byte;
    if (length >= kSaturated) return kSaturated;
  }
  return length;
}

void parseCaPmt(std::span<const std::uint8_t> message, std::size_t payloadOffset, CaPmt& parsed) {
  parsed.outcome = CaPmtOutcome::otherTag;
  parsed.pmtPidCount = 0;
  parsed.streamCount = 0;
  ByteReader header(message);
  if (header.u24() != kCaPmtTag || !header.ok() || payloadOffset > message.size()) return;

  // The list management and cmd_id bytes are tested before anything else, whatever
  // program_info_length says.
  ByteReader payload(message.subspan(payloadOffset));
  const std::uint8_t listManagement = payload.u8();
  parsed.programNumber = payload.u16();
  payload.skip(1);  // version_number, current_next_indicator
  const std::uint16_t programInfoLength = payload.u16() & kLengthMask;
  const std::uint8_t cmdId = payload.u8();
  if (!payload.ok()) {
    parsed.outcome = CaPmtOutcome::malformed;
    return;
  }
  if (cmdId != kOkDescrambling || !acceptedListManagement(listManagement)) {
    parsed.outcome = CaPmtOutcome::notForService;
    return;
  }

  // program_info_length counts ca_pmt_cmd_id too. When it is 0, the stream loop starts at the
  // byte that was just tested as cmd_id, as the daemon wrote no cmd_id at program level.
  ByteReader streams(message.subspan(payloadOffset));
  streams.skip(6);
  ByteReader descriptors = streams.sub(programInfoLength);
  if (programInfoLength > 0) descriptors.skip(1);
  const bool wellFormed = streams.ok() && descriptors.ok() &&
                          readProgramDescriptors(descriptors, parsed) && readStreams(streams, parsed);
  parsed.outcome = wellFormed ? CaPmtOutcome::accepted : CaPmtOutcome::malformed;
}

}  // namespace kv
