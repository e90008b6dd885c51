// The stream states, their numbers and names. The live session holds the current one and moves
// it; the source reader, the pacing and the client writer are handed it, since what they do
// differs while the stream runs and while it waits for a service.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kv {

// The numbers are the ones the log gives ("state %d").
enum class StreamState : std::int32_t {
  st_init = 0,
  st_streaming = 1,
  st_waitforcapmt = 2,
  st_waitafterzap = 3,
  st_waitforpmt = 4,
  // Passed through at once: the PES filters start in the step that enters it.
  st_startstreaming = 5,
};
using enum StreamState;

inline constexpr std::array<const char*, 6> kStreamStateNames = {
    "st_init", "st_streaming", "st_waitforcapmt", "st_waitafterzap", "st_waitforpmt", "st_startstreaming",
};

constexpr const char* stateName(StreamState state) {
  const auto index = static_cast<std::size_t>(state);
  return index < kStreamStateNames.size() ? kStreamStateNames[index] : "unknown state";
}

}  // namespace kv
