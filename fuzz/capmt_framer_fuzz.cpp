// Any bytes from the CA daemon, in any split: the framer hands out the same messages and the
// same reports whether the bytes come at once or in pieces, every message is whole (tag, length
// field, payload within the buffer), and each goes through the checked parse.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "service/capmt_framer.h"
#include "service/capmt_message.h"

namespace {

struct Event {
  kv::CaFrameKind kind;
  std::vector<std::uint8_t> message;
};

// Feeds `input` in pieces whose sizes come from `sizes` (cycled; 0 means one byte); returns
// the reports and the bytes skipped in all.
std::vector<Event> feed(const std::uint8_t* input, std::size_t size, const std::uint8_t* sizes, std::size_t sizeCount,
                        std::size_t& skipped) {
  static kv::CaPmt parsed;
  constexpr std::array<std::uint8_t, 3> kTag = {0x9F, 0x80, 0x32};
  kv::CaFramer framer;
  std::vector<Event> events;
  skipped = 0;
  std::size_t at = 0;
  for (std::size_t piece = 0; at < size; ++piece) {
    const std::size_t length = sizeCount == 0 ? size : std::max<std::size_t>(1, sizes[piece % sizeCount]);
    std::span<const std::uint8_t> bytes{input + at, std::min(length, size - at)};
    at += bytes.size();
    for (;;) {
      const kv::CaFrame frame = kv::caFramerNext(framer, bytes);
      skipped += frame.skipped;
      if (frame.kind == kv::CaFrameKind::needMore) break;
      Event event{frame.kind, {}};
      if (frame.kind == kv::CaFrameKind::message) {
        const auto message = frame.message;
        if (message.size() > kv::kCaPmtBufferSize || message.size() != frame.payloadOffset + frame.payloadLength ||
            message.size() < kv::kCaPmtHeaderSize || std::memcmp(message.data(), kTag.data(), kTag.size()) != 0) {
          __builtin_trap();
        }
        kv::parseCaPmt(message, frame.payloadOffset, parsed);
        event.message.assign(message.begin(), message.end());
      }
      events.push_back(std::move(event));
    }
    if (!bytes.empty() || framer.heldLength > framer.held.size()) __builtin_trap();
  }
  return events;
}

bool same(const std::vector<Event>& a, const std::vector<Event>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind || a[i].message != b[i].message) return false;
  }
  return true;
}

}  // namespace

// The first byte says how many of the following bytes give the piece sizes; the rest is what
// the daemon sent.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t sizeCount = std::min<std::size_t>(data[0] % 16, size - 1);
  const std::uint8_t* sizes = data + 1;
  const std::uint8_t* sent = data + 1 + sizeCount;
  const std::size_t sentSize = size - 1 - sizeCount;
  std::size_t skippedWhole = 0;
  std::size_t skippedInPieces = 0;
  std::size_t skippedByByte = 0;
  const std::uint8_t one = 1;
  const std::vector<Event> whole = feed(sent, sentSize, nullptr, 0, skippedWhole);
  const std::vector<Event> inPieces = feed(sent, sentSize, sizes, sizeCount, skippedInPieces);
  const std::vector<Event> byByte = feed(sent, sentSize, &one, 1, skippedByByte);
  if (!same(whole, inPieces) || !same(whole, byByte) || skippedWhole != skippedInPieces ||
      skippedWhole != skippedByByte) {
    __builtin_trap();
  }
  return 0;
}
