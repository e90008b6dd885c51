// The CA PMT reader: takes what the CA daemon sent without blocking, one read per pass of the
// loop, into the framer that assembles whole messages across reads; a message that names a
// service prepares the zap: filters closed, the DVR device reopened, the new demux entries
// made. Called by the live session in every stream state when select finds the socket
// readable; the session moves to st_waitafterzap at each zap, then lets the reader finish it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "buffer/ring.h"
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
  // What the last read brought and is not yet taken: each message of it that names a service
  // is a zap of its own, which the session takes through before the next.
  std::span<const std::uint8_t> unread;
  // No message of the last read has been announced yet.
  bool readUnannounced = false;
  // The bytes skipped next are the rest of a message refused for its length, announced already.
  bool skippingRefused = false;
  CaFramer framer;
  CaPmt parsed;
  // H.264, HEVC, AAC, AC-3 and the like get filters too: `modernstreams`, or a browser's stream.
  bool modernStreams = false;
};

enum class CaRead : std::uint8_t {
  nothing,  // no (further) whole message that names a service
  zap,      // a message named a service: its entries are made, the DVR reopened
  ended,    // the daemon closed the connection, the read failed, or the DVR could not be had again
};

// One read of the socket, announced with "data from capmt", and its messages taken up to the
// first that names a service: its program number and PMT PID go into the session's `psi` (its
// cached PMT section emptied), its entries into the session's `demux` table, followed by those
// of the session's extra PIDs. Every message begun in the read is announced before it is taken, and "data from
// capmt" of a message that names no service is bounded like its other lines. An end is
// logged with a line saying why.
CaRead readCapmt(CaReader& reader, PsiState& psi, DemuxTable& demux, std::span<const ExtraPid> extraPids);
// After a zap, once the session is in st_waitafterzap: "pmtpid = ..., waiting to initialise",
// the old service's data drained from the DVR into the ring's free memory, "we're waiting..".
void finishZap(const PsiState& psi, const TsRing& ring);
// The rest of the last read, up to the next message that names a service; no read of the socket.
CaRead takeNextCapmt(CaReader& reader, PsiState& psi, DemuxTable& demux, std::span<const ExtraPid> extraPids);

// The demux entry a stream of the CA PMT message gets, by its stream type; none for types the
// stream does not carry. `pid` is the 13-bit PID.
std::optional<DemuxEntryType> entryTypeForStream(std::uint8_t streamType, std::uint16_t pid, bool modernStreams);

}  // namespace kv
