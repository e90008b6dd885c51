#include "service/capmt_framer.h"

#include <algorithm>
#include <cstring>

namespace kv {
namespace {

constexpr std::array<std::uint8_t, 3> kCaPmtTag = {0x9F, 0x80, 0x32};

// Whether `bytes` begin with the tag, or with as much of it as they hold.
bool beginsLikeTag(std::span<const std::uint8_t> bytes) {
  const std::size_t compared = std::min(bytes.size(), kCaPmtTag.size());
  return std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(compared), kCaPmtTag.begin());
}

// Where a message can begin in `bytes`: the first tag, or a start of one cut by their end;
// bytes.size() when there is none.
std::size_t tagStart(std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const void* found = std::memchr(bytes.data() + at, kCaPmtTag[0], bytes.size() - at);
    if (found == nullptr) return bytes.size();
    at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - bytes.data());
    if (beginsLikeTag(bytes.subspan(at))) return at;
    ++at;
  }
  return bytes.size();
}

void dropFront(CaFramer& framer, std::size_t count) {
  std::memmove(framer.held.data(), framer.held.data() + count, framer.heldLength - count);
  framer.heldLength -= count;
}

}  // namespace

CaFrame caFramerNext(CaFramer& framer, std::span<const std::uint8_t>& input) {
  CaFrame frame;
  // The last message handed out is all that was held: only the bytes it needed were taken.
  if (framer.delivered > 0) {
    framer.heldLength = 0;
    framer.delivered = 0;
  }
  for (;;) {
    // `held`, then `input`, must begin with a tag (or its start) before anything else counts.
    if (framer.heldLength > 0) {
      const std::size_t at = tagStart({framer.held.data(), framer.heldLength});
      if (at > 0) {
        frame.skipped += at;
        dropFront(framer, at);
        continue;
      }
    } else {
      const std::size_t at = tagStart(input);
      frame.skipped += at;
      input = input.subspan(at);
      if (input.empty()) return frame;
    }

    // The bytes a decision needs: the tag and first length byte, then the length bytes, then
    // the payload. A length field that gives no length ends its message there: its bytes (a
    // length byte 80, or length bytes that are all 0) hold no tag. A length past the buffer
    // costs the candidate only its first byte, as its length field may be garbage.
    std::size_t needed = kCaPmtHeaderSize;
    if (framer.heldLength >= kCaPmtHeaderSize) {
      const std::uint8_t first = framer.held[3];
      const std::size_t lengthBytes = caLengthIsLongForm(first) ? caLengthByteCount(first) : 0;
      needed += lengthBytes;
      if (caLengthIsLongForm(first) && lengthBytes == 0) {
        dropFront(framer, needed);
        frame.kind = CaFrameKind::badLength;
        return frame;
      }
      if (framer.heldLength >= needed) {
        const std::uint64_t payloadLength =
            lengthBytes > 0 ? caLongFormLength({framer.held.data() + kCaPmtHeaderSize, lengthBytes}) : first;
        if (payloadLength == 0 || payloadLength > framer.held.size() - needed) {
          dropFront(framer, payloadLength == 0 ? needed : 1);
          frame.kind = payloadLength == 0 ? CaFrameKind::badLength : CaFrameKind::tooLong;
          frame.payloadLength = payloadLength;
          return frame;
        }
        frame.payloadOffset = needed;
        needed += static_cast<std::size_t>(payloadLength);
        if (framer.heldLength >= needed) {
          framer.delivered = needed;
          frame.kind = CaFrameKind::message;
          frame.message = {framer.held.data(), needed};
          frame.payloadLength = payloadLength;
          return frame;
        }
        frame.payloadOffset = 0;
      }
    }

    const std::size_t taken = std::min(needed - framer.heldLength, input.size());
    std::memcpy(framer.held.data() + framer.heldLength, input.data(), taken);
    framer.heldLength += taken;
    input = input.subspan(taken);
    // Bytes that turn the start of a tag into something else are skipped at once.
    if (framer.heldLength < needed && beginsLikeTag({framer.held.data(), framer.heldLength})) return frame;
  }
}

}  // namespace kv
