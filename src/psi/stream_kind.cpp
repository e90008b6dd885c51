#include "psi/stream_kind.h"

#include <array>

#include "psi/pmt_loop.h"

namespace kv {
namespace {

enum class Test : std::uint8_t {
  always,
  descriptor,  // the entry carries the descriptor with the row's tag
  // Only in a CA PMT message: PID 81 and up. Nothing there names the codec of private data, and
  // the box has always received it as sound except on the lowest PIDs.
  caPmtPid,
};

enum class Era : std::uint8_t { classic, modern };  // modern: only with `modernstreams`

constexpr std::uint16_t kLowestPrivateSoundPid = 81;
constexpr std::uint8_t kPrivateData = 0x06;

struct KindRule {
  std::uint8_t streamType;
  Test test;
  std::uint8_t descriptorTag;
  StreamKind kind;
  Era era;
};

// One row per rule, tried in order; the first that fits decides. In a PMT, private data is sound
// only when a descriptor names the codec (teletext and subtitles are private data too), while the
// CA PMT reader keeps the box's PID rule: the two differ on purpose.
constexpr std::array<KindRule, 19> kKindRules = {{
    {0x01, Test::always, 0, StreamKind::video, Era::classic},  // MPEG-1 video
    {0x02, Test::always, 0, StreamKind::video, Era::classic},  // MPEG-2 video
    {0x10, Test::always, 0, StreamKind::video, Era::modern},   // MPEG-4 part 2 video
    {0x1B, Test::always, 0, StreamKind::video, Era::modern},   // H.264
    {0x24, Test::always, 0, StreamKind::video, Era::modern},   // HEVC
    {0x03, Test::always, 0, StreamKind::audio, Era::classic},  // MPEG-1 audio
    {0x04, Test::always, 0, StreamKind::audio, Era::classic},  // MPEG-2 audio
    {0x0F, Test::always, 0, StreamKind::audio, Era::modern},   // AAC (ADTS)
    {0x11, Test::always, 0, StreamKind::audio, Era::modern},   // AAC (LATM)
    {0x81, Test::always, 0, StreamKind::audio, Era::modern},   // AC-3 as ATSC signals it
    {0x87, Test::always, 0, StreamKind::audio, Era::modern},   // E-AC-3 as ATSC signals it
    {kPrivateData, Test::caPmtPid, 0, StreamKind::audio, Era::classic},
    {kPrivateData, Test::descriptor, 0x6A, StreamKind::audio, Era::modern},      // AC-3 descriptor
    {kPrivateData, Test::descriptor, 0x7A, StreamKind::audio, Era::modern},      // enhanced AC-3
    {kPrivateData, Test::descriptor, 0x7B, StreamKind::audio, Era::modern},      // DTS
    {kPrivateData, Test::descriptor, 0x7C, StreamKind::audio, Era::modern},      // AAC
    {kPrivateData, Test::descriptor, 0x59, StreamKind::subtitles, Era::classic},  // subtitling
    {kPrivateData, Test::descriptor, 0x56, StreamKind::teletext, Era::classic},   // teletext
    {kPrivateData, Test::descriptor, 0x46, StreamKind::teletext, Era::classic},   // VBI teletext
}};

bool fits(const KindRule& rule, const StreamRules& rules, std::uint16_t pid,
          std::span<const std::uint8_t> descriptors) {
  if (rule.era == Era::modern && !rules.modernStreams) return false;
  switch (rule.test) {
    case Test::always:
      return true;
    case Test::descriptor:
      return hasDescriptor(descriptors, rule.descriptorTag);
    case Test::caPmtPid:
      return rules.source == StreamSource::caPmt && pid >= kLowestPrivateSoundPid;
  }
  return false;
}

}  // namespace

StreamKind classifyStream(const StreamRules& rules, std::uint8_t streamType, std::uint16_t pid,
                          std::span<const std::uint8_t> descriptors) {
  for (const KindRule& rule : kKindRules) {
    if (rule.streamType == streamType && fits(rule, rules, pid, descriptors)) return rule.kind;
  }
  return StreamKind::other;
}

std::uint16_t streamCodec(std::uint8_t streamType, std::span<const std::uint8_t> descriptors) {
  for (const KindRule& rule : kKindRules) {
    if (rule.streamType == streamType && rule.test == Test::descriptor && hasDescriptor(descriptors, rule.descriptorTag)) {
      return static_cast<std::uint16_t>((streamType << 8) | rule.descriptorTag);
    }
  }
  return static_cast<std::uint16_t>(streamType << 8);
}

}  // namespace kv
