// The extra PIDs added to every service: from the configuration's `extrapid` lines and the
// request URL's pmt=, apid= and vpid= keys. The live session holds them, filled at start-up and
// never cleared; the CA PMT reader turns them into demux entries at every zap.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kv {

enum class ExtraPidKind : std::uint8_t { section = 0, video = 2, audio = 4, other = 0xFF };

struct ExtraPid {
  ExtraPidKind kind;
  std::int32_t pid;
};

inline constexpr int kExtraPidSlots = 32;

struct ExtraPids {
  std::array<ExtraPid, kExtraPidSlots> table{};
  std::size_t count = 0;
  std::span<const ExtraPid> list() const { return {table.data(), count}; }
};

// Appends one entry. A PID above 0x1FFF, PID 0 (the PAT, which this program generates) and
// an entry beyond a full table are left out with a log line.
bool appendExtraPid(ExtraPids& extras, ExtraPidKind kind, std::int32_t pid);

}  // namespace kv
