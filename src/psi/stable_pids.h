// Stable output PIDs for a connection (`stablepids`): the kind of every elementary stream, the
// PMT rewritten to one program number and PMT PID with each stream on the PID of its kind and its
// place among the streams of that kind, and the PID map applied to the TS header of every packet
// read; with moving PIDs (`stablepids=2`) those PIDs move to a block not used before at each
// change of codecs. Used by the live stream sequence and by the PAT builder.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "psi/psi_state.h"
#include "psi/stream_kind.h"

namespace kv {

// The program the PAT names for the whole connection, and where its PMT goes.
inline constexpr std::uint16_t kStableProgramNumber = 1;
inline constexpr std::uint16_t kStablePmtPid = 0x0020;
// A PCR on a PID that carries no elementary stream of the PMT.
inline constexpr std::uint16_t kStablePcrPid = 0x002F;
// The n-th stream of a kind goes out on the kind's first PID + n (n below kStablePlaces); a
// stream beyond that keeps its own PID.
inline constexpr std::size_t kStablePlaces = 16;
inline constexpr std::uint16_t kNullPid = 0x1FFF;
std::uint16_t stablePidOf(StreamKind kind, std::size_t place);

// Moving PIDs: the stable PIDs (PCR PID included) plus the offset of the connection's current
// block. A player that keeps the decoder of a PID it has met (Kodi) opens new ones for PIDs it
// has not, so a change of codecs moves every stream to the next block; after the last block the
// first comes round again. A block that holds an extra PID is passed over.
inline constexpr std::int32_t kMovingPidsValue = 2;  // the `stablepids` value that asks for them
inline constexpr std::uint16_t kPidBlockStep = 0x0100;
inline constexpr std::size_t kPidBlocks = 32;
// The offset of the block after `offset` that holds none of `keptPids`; `offset` when all do.
std::uint16_t nextPidOffset(std::uint16_t offset, std::span<const std::uint16_t> keptPids);

// Input PID to output PID for the packets of the current service. PIDs it does not name keep
// their own. Filled from at most kMaxMappedPids PIDs; cleared by touching only what was set.
inline constexpr std::size_t kMaxMappedPids = 64;
struct PidMap {
  std::array<std::uint8_t, 8192> slot{};  // 0: kept; n: outputs[n - 1]
  std::array<std::uint16_t, kMaxMappedPids> inputs{};
  std::array<std::uint16_t, kMaxMappedPids> outputs{};
  std::size_t count = 0;
};
void clearPidMap(PidMap& map);
// False (nothing changed) when the map is full; a PID already mapped keeps its first output.
bool mapPid(PidMap& map, std::uint16_t input, std::uint16_t output);
std::uint16_t mappedPid(const PidMap& map, std::uint16_t input);

// Rewrites the PID in the header of every packet of `block` (whole packets from its start; a
// packet without the sync byte and a partial packet at the end are left alone).
void remapPackets(std::span<std::uint8_t> block, const PidMap& map);

// Writes into `out` (as long as `section`) the PMT section with program_number
// kStableProgramNumber, version_number `version`, every stream's PID and the PCR_PID the stable
// ones plus `pidOffset`, and a new CRC_32, and fills `map` with what it moved. PIDs in `keptPids`
// (the extra PIDs) keep their own. False, with `map` cleared, when `section` is not a PMT section
// whose stream loop fits its length (the caller then sends it as it is).
bool rewriteStablePmt(std::span<const std::uint8_t> section, std::uint8_t version,
                      std::span<const std::uint16_t> keptPids, std::span<std::uint8_t> out, PidMap& map,
                      std::uint16_t pidOffset = 0);

// The codec of every stream of a PMT section in the order of its loop (at most kMaxMappedPids of
// them), and how many streams it has in all.
struct CodecList {
  std::array<std::uint16_t, kMaxMappedPids> codecs{};
  std::size_t count = 0;
  bool operator==(const CodecList&) const = default;
};
CodecList codecsOf(std::span<const std::uint8_t> section);

// The connection's stable PMT, held by the live session: the section as rewritten last, its
// version, the continuity counter of its PID (which runs on across zaps) and the map that goes
// with it; with moving PIDs the current block and the codecs of the section taken last.
struct StablePsi {
  std::array<std::uint8_t, kPmtSectionSize> section{};
  std::size_t sectionLength = 0;
  std::uint32_t sourceCrc = 0;  // CRC_32 of the section it was rewritten from
  std::uint8_t version = 0;
  int pmtCounter = 0;
  PidMap map;
  std::uint16_t pidOffset = 0;
  CodecList codecs;
};
// Takes the section (as it goes out in the default mode) into `stable`: rewritten with the
// next version when it differs from the last one and, with `moving`, into the next block when
// its codecs differ from those of the last one taken. False when it is no PMT section (the map
// is then cleared and every PID keeps its own).
bool takeStablePmt(StablePsi& stable, std::span<const std::uint8_t> section, std::span<const std::uint16_t> keptPids,
                   bool moving = false);

}  // namespace kv
