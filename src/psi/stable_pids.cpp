/*
 * Rewrites the tuned PMT so its streams appear on fixed PIDs grouped by kind, and remaps transport
 * packets to match. rewriteStablePmt classifies each loop entry, gives it the next free place of
 * its kind in the block at pidOffset, and records each input-to-output pair in a PidMap. It then
 * patches the PIDs, program number, version and PCR_PID and recomputes the CRC. remapPackets
 * applies the same map to packet headers, so it must run after the rewrite that filled the map.
 * takeStablePmt keeps the rewritten section in StablePsi, stepping the version on each changed
 * source, and when moving it shifts to another block if the codec set changes.
 */
#include "psi/stable_pids.h"

#include <algorithm>

#include "psi/bytes.h"
#include "psi/crc32.h"
#include "psi/pmt_loop.h"
#include "psi/ts_packet.h"
#include "psi/ts_reader.h"

namespace kv {
namespace {

constexpr std::uint8_t kPmtTableId = 0x02;
// table_id to program_info_length.
constexpr std::size_t kPmtFixedBytes = 12;

struct KindBase {
  StreamKind kind;
  std::uint16_t firstPid;
};
// Place n of a kind is that kind's first PID + n, plus the block offset added by callers.
constexpr std::array<KindBase, 5> kKindBases = {{
    {StreamKind::video, 0x0030},
    {StreamKind::audio, 0x0040},
    {StreamKind::subtitles, 0x0050},
    {StreamKind::teletext, 0x0060},
    {StreamKind::other, 0x0070},
}};

// A block runs from the PCR PID to the last place of the highest kind; the last block ends
// below the null PID.
constexpr std::uint16_t kBlockLast = 0x0070 + kStablePlaces - 1;
// Compile-time checks that every kind's places lie above the PCR PID and end by kBlockLast, that
// one block is shorter than the step between blocks, and that the highest block stays below the
// null PID.
static_assert(std::all_of(kKindBases.begin(), kKindBases.end(),
                          [](const KindBase& base) { return base.firstPid > kStablePcrPid && base.firstPid + kStablePlaces - 1 <= kBlockLast; }));
static_assert(kBlockLast - kStablePcrPid < kPidBlockStep);
static_assert(kBlockLast + (kPidBlocks - 1) * kPidBlockStep < kNullPid);

}  // namespace

std::uint16_t stablePidOf(StreamKind kind, std::size_t place) {
  for (const KindBase& base : kKindBases) {
    if (base.kind == kind) return static_cast<std::uint16_t>(base.firstPid + place);
  }
  // A kind with no base maps to the null PID.
  return kNullPid;
}

// Tries each following block offset in turn and returns the first whose range, from the PCR PID to
// kBlockLast, holds none of keptPids; if every block collides, the offset stays as it was.
std::uint16_t nextPidOffset(std::uint16_t offset, std::span<const std::uint16_t> keptPids) {
  for (std::size_t step = 1; step < kPidBlocks; ++step) {
    // Taken modulo the full span of kPidBlocks blocks, so from the last block the search wraps
    // back to offset 0.
    const auto candidate = static_cast<std::uint16_t>((offset + step * kPidBlockStep) % (kPidBlocks * kPidBlockStep));
    const auto inBlock = [&](std::uint16_t pid) { return pid >= kStablePcrPid + candidate && pid <= kBlockLast + candidate; };
    if (std::none_of(keptPids.begin(), keptPids.end(), inBlock)) return candidate;
  }
  return offset;
}

void clearPidMap(PidMap& map) {
  // Only the slots of mapped inputs are reset, so clearing costs the map's count rather than 8192
  // writes.
  for (std::size_t i = 0; i < map.count; ++i) map.slot[map.inputs[i] & 0x1FFF] = 0;
  map.count = 0;
}

bool mapPid(PidMap& map, std::uint16_t input, std::uint16_t output) {
  input &= 0x1FFF;
  // An input already mapped keeps its first output, and the call still reports success.
  if (map.slot[input] != 0) return true;
  if (map.count >= kMaxMappedPids) return false;
  map.inputs[map.count] = input;
  map.outputs[map.count] = output;
  ++map.count;
  // A slot stores index + 1, so 0 can mean unmapped.
  map.slot[input] = static_cast<std::uint8_t>(map.count);
  return true;
}

std::uint16_t mappedPid(const PidMap& map, std::uint16_t input) {
  const std::uint8_t slot = map.slot[input & 0x1FFF];
  // Unmapped PIDs pass through unchanged.
  return slot == 0 ? input : map.outputs[slot - 1u];
}

void remapPackets(std::span<std::uint8_t> block, const PidMap& map) {
  if (map.count == 0) return;
  for (std::size_t at = 0; at + kTsPacketSize <= block.size(); at += kTsPacketSize) {
    const std::span<std::uint8_t> packet = block.subspan(at, kTsPacketSize);
    const TsReader fields{packet};
    // Packets that TsReader does not report as synced keep their bytes.
    if (!fields.synced()) continue;
    const std::uint8_t slot = map.slot[fields.pid()];
    if (slot == 0) continue;
    const std::uint16_t output = map.outputs[slot - 1u];
    // Keeps the top three flag bits of byte 1 and replaces only the 13-bit PID.
    packet[1] = static_cast<std::uint8_t>((packet[1] & 0xE0) | (output >> 8));
    packet[2] = static_cast<std::uint8_t>(output & 0xFF);
  }
}

bool rewriteStablePmt(std::span<const std::uint8_t> section, std::uint8_t version,
                      std::span<const std::uint16_t> keptPids, std::span<std::uint8_t> out, PidMap& map,
                      std::uint16_t pidOffset) {
  // The map is cleared first, so a rejected section leaves no mapping in force.
  clearPidMap(map);
  if (section.size() < kPmtFixedBytes + kSectionCrcBytes || out.size() < section.size()) return false;
  // The section must be exactly as long as its section_length declares and carry table_id 0x02.
  const std::size_t length = 3 + (get16(section, 1) & 0x0FFF);
  if (get8(section, 0) != kPmtTableId || length != section.size()) return false;
  const std::size_t loopEnd = length - kSectionCrcBytes;
  PmtLoop loop(section);
  if (loop.start() > loopEnd) return false;

  // The copy is patched in place, while the source keeps supplying the original reserved bits.
  std::copy(section.begin(), section.end(), out.begin());
  std::array<std::size_t, kKindBases.size()> places{};
  const auto kept = [&](std::uint16_t pid) { return std::find(keptPids.begin(), keptPids.end(), pid) != keptPids.end(); };
  // Every stream is placed by its kind, whether or not this box receives its codec.
  constexpr StreamRules kEveryKind{.source = StreamSource::pmt, .modernStreams = true};
  PmtEntry entry;
  while (loop.next(entry)) {
    // An entry cut by the CRC rejects the whole section and drops the mappings made so far.
    if (!entry.complete) {
      clearPidMap(map);
      return false;
    }
    std::uint16_t output = entry.pid;
    const StreamKind kind = classifyStream(kEveryKind, entry.streamType, entry.pid, entry.descriptors);
    std::size_t& place = places[static_cast<std::size_t>(kind)];
    // A kept PID keeps its number, and every other stream takes the next place of its kind while
    // places remain. After kStablePlaces streams of a kind, or with the map full, later streams
    // keep their PID. For example, the second audio stream at offset 0 gets 0x0041.
    if (!kept(entry.pid) && place < kStablePlaces && mapPid(map, entry.pid, static_cast<std::uint16_t>(stablePidOf(kind, place) + pidOffset))) {
      ++place;
      output = mappedPid(map, entry.pid);
    }
    // Only the PID's 13 bits change; the top three bits come from the source.
    put16(out, entry.offset + 1, static_cast<std::uint16_t>((get16(section, entry.offset + 1) & 0xE000) | output));
  }

  const std::uint16_t pcrPid = get16(section, 8) & 0x1FFF;
  // A PCR_PID that also carries a stream follows that stream's new PID. Otherwise it gets the
  // block's own PCR PID, unless it is the null PID or kept.
  std::uint16_t pcrOutput = mappedPid(map, pcrPid);
  const auto ownPcrPid = static_cast<std::uint16_t>(kStablePcrPid + pidOffset);
  if (pcrOutput == pcrPid && pcrPid != kNullPid && !kept(pcrPid) && mapPid(map, pcrPid, ownPcrPid)) {
    pcrOutput = ownPcrPid;
  }
  put16(out, 3, kStableProgramNumber);
  // Keeps the reserved and current_next bits and replaces version_number.
  put8(out, 5, static_cast<std::uint8_t>((get8(section, 5) & 0xC1) | ((version & 0x1F) << 1)));
  put16(out, 8, static_cast<std::uint16_t>((get16(section, 8) & 0xE000) | pcrOutput));
  // The CRC is recomputed over the patched bytes.
  put32(out, loopEnd, crc32Mpeg(out.first(loopEnd)));
  return true;
}

CodecList codecsOf(std::span<const std::uint8_t> section) {
  CodecList list;
  PmtLoop loop(section);
  PmtEntry entry;
  while (loop.next(entry)) {
    // Codecs beyond the list's capacity are counted but not stored.
    if (list.count < list.codecs.size()) list.codecs[list.count] = streamCodec(entry.streamType, entry.descriptors);
    ++list.count;
  }
  return list;
}

bool takeStablePmt(StablePsi& stable, std::span<const std::uint8_t> section, std::span<const std::uint16_t> keptPids,
                   bool moving) {
  // The source's CRC_32 field stands for its content when detecting change; a section under four
  // bytes uses 0.
  const std::uint32_t crc = section.size() >= kSectionCrcBytes ? get32(section, section.size() - kSectionCrcBytes) : 0;
  // The first service's PMT and every changed one get a version the player has not seen.
  const bool changed = stable.sectionLength == 0 || crc != stable.sourceCrc;
  // A changed section steps the version, with 31 wrapping to 0.
  const std::uint8_t version = changed ? static_cast<std::uint8_t>((stable.version + 1) & 0x1F) : stable.version;
  CodecList codecs = stable.codecs;
  std::uint16_t offset = stable.pidOffset;
  // Codecs are recomputed only when moving and the section changed, and the block moves only if an
  // earlier list exists and differs from the new one.
  if (moving && changed) {
    codecs = codecsOf(section);
    // The connection's first streams stay where stablepids=1 puts them.
    if (stable.codecs.count > 0 && codecs != stable.codecs) offset = nextPidOffset(offset, keptPids);
  }
  if (!rewriteStablePmt(section, version, keptPids, stable.section, stable.map, offset)) {
    // A failed rewrite marks no section held, so the next call counts as changed and steps the
    // version again.
    stable.sectionLength = 0;
    return false;
  }
  // State is committed only after a successful rewrite, so a rejected section leaves the previous
  // version, offset and codecs in place.
  stable.sectionLength = section.size();
  stable.sourceCrc = crc;
  stable.version = version;
  stable.pidOffset = offset;
  stable.codecs = codecs;
  return true;
}

}  // namespace kv
