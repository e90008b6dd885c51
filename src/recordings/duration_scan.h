// A recording's duration from its first and last PCR, looked for in a few bounded reads from
// each end of the file. The folder walk (recordings/listing) asks for it when the durations
// kept (recordings/duration_cache) do not know the recording as it is now.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace kv {

// The PCR (27 MHz) of the first packet carrying one in `bytes` (whole packets found by their
// sync bytes), with its PID; and the last PCR on `pid`. None when there is none.
struct Pcr {
  std::uint16_t pid;
  std::uint64_t value;
};
std::optional<Pcr> firstPcr(std::span<const std::uint8_t> bytes);
std::optional<std::uint64_t> lastPcr(std::span<const std::uint8_t> bytes, std::uint16_t pid);
// Whole seconds, rounded, from the first to the last PCR (the 33-bit base may have wrapped once);
// -1 when the clock went back instead.
std::int64_t pcrSpanSeconds(std::uint64_t first, std::uint64_t last);

// The recording's duration in seconds from its first and last PCR; -1 when it has none.
std::int64_t recordingDuration(int fd, std::int64_t size);

}  // namespace kv
