// The demux's sizes: how many filters and DVR readers the box has room for, and the defaults
// a run starts with. Read by main's options and by the filters and readers that size their
// tables from them.
#pragma once

#include <cstddef>

namespace boxsim {

inline constexpr std::size_t kMaxFilters = 256;
inline constexpr std::size_t kMaxDvrReaders = 16;

struct DemuxSettings {
  std::size_t maxFilters = 64;
  std::size_t dvrBufferSize = 10 * 188 * 1024;
  std::size_t sectionBufferSize = 8192;
};

}  // namespace boxsim
