// What an elementary stream is (video, audio, subtitles, teletext, other), from its stream_type,
// its PID and its descriptors: one table of rules for the CA PMT reader (which streams of a service
// the demux receives), the audio preference (which PMT entries are audio) and stable PIDs.
#pragma once

#include <cstdint>
#include <span>

namespace kv {

enum class StreamKind : std::uint8_t { video, audio, subtitles, teletext, other };

// Where the stream entry was read. A CA PMT message carries CA descriptors only, so nothing there
// names the codec of private data; a PMT section carries the descriptors that do.
enum class StreamSource : std::uint8_t { caPmt, pmt };

struct StreamRules {
  StreamSource source = StreamSource::pmt;
  // Today's codecs (H.264, HEVC, MPEG-4 video, AAC, AC-3, E-AC-3, DTS) count only when set; the
  // rows that need it are skipped otherwise.
  bool modernStreams = false;
};

// The kind the first fitting row of the table gives; `other` when none fits. `pid` is the 13-bit
// PID; `descriptors` the entry's descriptor loop (empty for a CA PMT message).
StreamKind classifyStream(const StreamRules& rules, std::uint8_t streamType, std::uint16_t pid,
                          std::span<const std::uint8_t> descriptors);

// The codec as far as a PMT entry names it: stream_type in the high byte and, for private data,
// the tag of the table's descriptor that names what it carries in the low byte (0 when none does).
std::uint16_t streamCodec(std::uint8_t streamType, std::span<const std::uint8_t> descriptors);

}  // namespace kv
