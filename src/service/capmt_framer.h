// The CA daemon's byte stream cut into CA PMT messages: bytes in, in any split over any number
// of reads, whole messages (tag, length field, payload) out. Pure: no I/O and no log; the CA
// PMT reader feeds it what it reads and logs what it reports.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "service/capmt_message.h"

namespace kv {

// What the framer found in the bytes given so far.
enum class CaFrameKind : std::uint8_t {
  needMore,   // all input taken, no message complete yet
  message,    // a whole message, in `message`
  badLength,  // a message whose length field gives no length (long form without length bytes, or 0)
  tooLong,    // a tag with a length beyond the message buffer (`payloadLength`)
};

struct CaFrame {
  CaFrameKind kind = CaFrameKind::needMore;
  // Bytes before this result that cannot begin a message (no tag there), thrown away.
  std::size_t skipped = 0;
  // kind message: tag, length field and payload; valid until the next call.
  std::span<const std::uint8_t> message;
  std::size_t payloadOffset = 0;
  // kind message and tooLong: the length field's value.
  std::uint64_t payloadLength = 0;
};

// Holds the start of a message across calls: never more than one message buffer.
struct CaFramer {
  std::array<std::uint8_t, kCaPmtBufferSize> held{};
  std::size_t heldLength = 0;
  // The message handed out by the last call, still at the front of `held`.
  std::size_t delivered = 0;
};

// Takes bytes from the front of `input` (which it shortens) until it has something to report.
// A message starts at the tag 9F 80 32; bytes before it are skipped. A message whose length
// field gives no length ends with that field. After a length too long for the buffer only the
// tag's first byte is dropped and the search for the next tag goes on from the byte after it,
// so a valid message after garbage is still found.
// Every result but needMore consumes at least one byte, so calling until needMore ends.
CaFrame caFramerNext(CaFramer& framer, std::span<const std::uint8_t>& input);

}  // namespace kv
