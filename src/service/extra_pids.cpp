#include "service/extra_pids.h"

#include <array>

#include "config/log.h"

namespace kv {
namespace {

std::array<ExtraPid, kExtraPidSlots> table{};
std::uint8_t count = 0;

}  // namespace

bool appendExtraPid(ExtraPidKind kind, std::int32_t pid) {
  if (count >= table.size()) {
    logMessage("extra pid %x of kind %d ignored, no more than %d extra pids\n", static_cast<unsigned>(pid),
               static_cast<int>(kind), kExtraPidSlots);
    return false;
  }
  table[count++] = ExtraPid{kind, pid};
  return true;
}

std::span<const ExtraPid> extraPids() { return {table.data(), count}; }

void resetExtraPids() { count = 0; }

}  // namespace kv
