#include "service/extra_pids.h"

#include "config/log.h"

namespace kv {
namespace {

// A URL can name the same refused PID thousands of times.
RepeatedLine ignoredLines{"extra pid ... ignored", 8};

constexpr std::int32_t kMaxPid = 0x1FFF;
// A filter on it would bring the broadcast's PAT next to the generated one.
constexpr std::int32_t kPatPid = 0;

}  // namespace

bool appendExtraPid(ExtraPids& extras, ExtraPidKind kind, std::int32_t pid) {
  if (pid < 0 || pid > kMaxPid) {
    logRepeated(ignoredLines, "extra pid %x of kind %d ignored, not a PID (0..1fff)\n", static_cast<unsigned>(pid),
               static_cast<int>(kind));
    return false;
  }
  if (pid == kPatPid) {
    logRepeated(ignoredLines, "extra pid 0 of kind %d ignored, the PAT on PID 0 is generated here\n", static_cast<int>(kind));
    return false;
  }
  if (extras.count >= extras.table.size()) {
    logRepeated(ignoredLines, "extra pid %x of kind %d ignored, no more than %d extra pids\n", static_cast<unsigned>(pid),
               static_cast<int>(kind), kExtraPidSlots);
    return false;
  }
  extras.table[extras.count++] = ExtraPid{kind, pid};
  return true;
}

}  // namespace kv
