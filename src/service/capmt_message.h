// The CA daemon's CA PMT message (the EN 50221 ca_pmt object behind its APDU tag and length
// field, with a private 0x84 descriptor carrying the PMT PID): the length field, and the
// checked parse of a whole message into what a zap needs. Used by the CA PMT reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kv {

inline constexpr std::size_t kCaPmtBufferSize = 1024;
inline constexpr std::size_t kCaPmtHeaderSize = 4;  // tag and the first length byte

// The first length byte: the payload length itself (short form), or the number of length
// bytes that follow (long form, bit 7 set).
inline bool caLengthIsLongForm(std::uint8_t first) { return (first & 0x80) != 0; }
inline std::size_t caLengthByteCount(std::uint8_t first) { return first & 0x7F; }
// The payload length from the long form's length bytes, big-endian; saturates far beyond any
// buffer instead of wrapping.
std::uint64_t caLongFormLength(std::span<const std::uint8_t> lengthBytes);

enum class CaPmtOutcome : std::uint8_t {
  otherTag,       // not a CA PMT: ignored without a word
  notForService,  // ca_pmt_cmd_id not 1, or list management not 1, 3 or 5
  malformed,      // a length points past the payload, or a 0x84 descriptor too short for a PID
  accepted,
};

struct CaStream {
  std::uint8_t streamType;
  std::uint16_t pid;  // 13 bits: the reserved bits the daemon copies from the PMT are dropped
};

// Every stream entry takes at least 5 bytes of a message that fits the buffer.
inline constexpr std::size_t kMaxCaStreams = kCaPmtBufferSize / 5;
inline constexpr std::size_t kMaxPmtPidDescriptors = kCaPmtBufferSize / 4;

struct CaPmt {
  CaPmtOutcome outcome = CaPmtOutcome::otherTag;
  std::uint16_t programNumber = 0;
  // Each 0x84 descriptor's PMT PID (13 bits), in message order; the last one counts.
  std::array<std::uint16_t, kMaxPmtPidDescriptors> pmtPids{};
  std::size_t pmtPidCount = 0;
  std::array<CaStream, kMaxCaStreams> streams{};
  std::size_t streamCount = 0;
};

// Parses a whole message (tag, length field, payload) as read: `payloadOffset` is where the
// payload starts (after the length bytes). Every length is checked against the bytes held
// before anything is taken from the message, so a message is either used whole or not at all.
void parseCaPmt(std::span<const std::uint8_t> message, std::size_t payloadOffset, CaPmt& parsed);

}  // namespace kv
