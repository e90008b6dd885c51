// The CA PMT reader: takes what the CA daemon sent without blocking, one read per pass of the
// loop, into the framer that assembles whole messages across reads; a message that names a
// service prepares the zap: filters closed, the DVR device reopened and drained, the new demux
// entries made. Called by the live session in every stream state when select finds the socket
// readable; the session then moves to st_waitafterzap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "psi/psi_state.h"
#include "service/capmt_framer.h"
#include "service/capmt_message.h"
#include "service/demux_entry.h"
#include "service/extra_pids.h"

namespace kv {

// One read per pass of the loop: a daemon that floods the socket cannot hold up the stream.
inline constexpr std::size_t kCaReadSize = 4096;

// What the reader keeps of the CA connection between reads.
struct CaReader {
  std::array<std::uint8_t, kCaReadSize> received{};
  CaFramer framer;
  CaPmt parsed;
};

enum class CaRead : std::uint8_t {
  nothing,  // no whole message that names a service
  zap,      // a message named a service: its entries are made, the DVR reopened and drained
  ended,    // the daemon closed the connection, the read failed, or the DVR could not be had again
};

// Every whole message of one read is taken; the last one that names a service is the one that
// counts: its program number and PMT PID go into the session's `psi` (its cached PMT section
// emptied), and its entries are followed by those of the session's extra PIDs. An end is logged
// with a line saying why.
CaRead readCapmt(CaReader& reader, PsiState& psi, std::span<const ExtraPid> extraPids);

// The demux entry a stream of the CA PMT message gets, by its stream type; none for types the
// stream does not carry. `pid` is the 13-bit PID.
std::optional<DemuxEntryType> entryTypeForStream(std::uint8_t streamType, std::uint16_t pid);

}  // namespace kv
