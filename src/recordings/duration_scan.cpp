#include "recordings/duration_scan.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "psi/ts_reader.h"

namespace kv {
namespace {

constexpr std::size_t kPacket = kTsPacketSize;
constexpr std::uint64_t kPcrWrap = (std::uint64_t{1} << 33) * 300;
constexpr std::uint64_t kPcrHz = 27000000;
// Reads for the PCRs, from each end: a first one of 96 kB, then up to three in all (a PCR comes
// at least every 100 ms, so even a 20 Mbit/s recording has one within 250 kB). A recording
// without one costs those three, not a gigabyte for a folder of them.
constexpr std::size_t kPcrChunk = kPacket * 512;
constexpr std::size_t kPcrSearchMax = kPcrChunk * 3;

std::array<std::uint8_t, kPcrChunk> chunk{};

bool packetAt(std::span<const std::uint8_t> bytes, std::size_t at) {
  return at + kPacket <= bytes.size() && TsReader{bytes.subspan(at, kPacket)}.synced();
}

// The first offset from which whole packets follow (three sync bytes in a row, or as many as
// the bytes hold).
std::optional<std::size_t> syncOffset(std::span<const std::uint8_t> bytes) {
  for (std::size_t at = 0; at < kPacket && at + kPacket <= bytes.size(); ++at) {
    bool synced = true;
    for (std::size_t next = at; synced && next < at + 3 * kPacket && next + kPacket <= bytes.size(); next += kPacket) {
      synced = bytes[next] == kTsSyncByte;
    }
    if (synced) return at;
  }
  return std::nullopt;
}

std::size_t readAt(int fd, std::span<std::uint8_t> into, std::int64_t offset) {
  std::size_t got = 0;
  while (got < into.size()) {
    const ssize_t n = pread(fd, into.data() + got, into.size() - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace

std::optional<Pcr> firstPcr(std::span<const std::uint8_t> bytes) {
  const std::optional<std::size_t> start = syncOffset(bytes);
  if (!start) return std::nullopt;
  for (std::size_t at = *start; packetAt(bytes, at); at += kPacket) {
    const TsReader packet{bytes.subspan(at, kPacket)};
    if (const std::optional<std::uint64_t> pcr = packet.pcr()) return Pcr{packet.pid(), *pcr};
  }
  return std::nullopt;
}

std::optional<std::uint64_t> lastPcr(std::span<const std::uint8_t> bytes, std::uint16_t pid) {
  const std::optional<std::size_t> start = syncOffset(bytes);
  if (!start) return std::nullopt;
  std::optional<std::uint64_t> last;
  for (std::size_t at = *start; packetAt(bytes, at); at += kPacket) {
    const TsReader packet{bytes.subspan(at, kPacket)};
    if (packet.pid() != pid) continue;
    if (const std::optional<std::uint64_t> pcr = packet.pcr()) last = pcr;
  }
  return last;
}

std::int64_t pcrSpanSeconds(std::uint64_t first, std::uint64_t last) {
  const std::uint64_t ticks = last >= first ? last - first : last + kPcrWrap - first;
  // A clock that went back (a splice, a reset at the broadcaster) reads as a wrap of almost the
  // whole 26.5 h period; a recording that really spans the wrap is far shorter than half of it.
  if (last < first && ticks >= kPcrWrap / 2) return -1;
  return static_cast<std::int64_t>((ticks + kPcrHz / 2) / kPcrHz);
}

std::int64_t recordingDuration(int fd, std::int64_t size) {
  std::optional<Pcr> first;
  for (std::int64_t offset = 0; !first && offset < size && offset < static_cast<std::int64_t>(kPcrSearchMax);
       offset += static_cast<std::int64_t>(kPcrChunk)) {
    const std::size_t got = readAt(fd, chunk, offset);
    if (got == 0) break;
    first = firstPcr(std::span<const std::uint8_t>{chunk.data(), got});
  }
  if (!first) return -1;
  // Backwards from the end, a chunk at a time, each starting a packet's length before the
  // previous one ended so a packet cut by the chunk's edge is whole in one of them.
  std::int64_t end = size;
  for (std::int64_t searched = 0; end > 0 && searched < static_cast<std::int64_t>(kPcrSearchMax);) {
    const std::int64_t start = std::max<std::int64_t>(0, end - static_cast<std::int64_t>(kPcrChunk));
    const std::size_t got = readAt(fd, std::span<std::uint8_t>{chunk.data(), static_cast<std::size_t>(end - start)}, start);
    if (const std::optional<std::uint64_t> last = lastPcr(std::span<const std::uint8_t>{chunk.data(), got}, first->pid)) {
      return pcrSpanSeconds(first->value, *last);
    }
    if (start == 0) break;
    searched += end - start;
    end = start + static_cast<std::int64_t>(kPacket);
  }
  return -1;
}

}  // namespace kv
