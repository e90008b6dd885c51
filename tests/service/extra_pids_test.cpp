// The extra PID table: what it takes, and the PIDs it refuses with a line.
#include <gtest/gtest.h>

#include <string>

#include "common/log_capture.h"
#include "service/extra_pids.h"

namespace {

using enum kv::ExtraPidKind;

// The table takes only PIDs in 0..1fff other than 0. Each refusal line gives the PID in
// hexadecimal (-1 appears as ffffffff) and the kind's number, which is 255 for other.
TEST(ExtraPids, OnlyPidsTheStreamMayCarryAreTaken) {
  struct Case {
    kv::ExtraPidKind kind;
    std::int32_t pid;
    const char* refusal;  // nullptr: taken
  };
  const Case cases[] = {
      {audio, 0x102, nullptr},
      {video, 0x1FFF, nullptr},
      {section, 1, nullptr},
      {other, 0x2000, "extra pid 2000 of kind 255 ignored, not a PID (0..1fff)"},
      {video, 0x10000, "extra pid 10000 of kind 2 ignored, not a PID (0..1fff)"},
      {audio, -1, "extra pid ffffffff of kind 4 ignored, not a PID (0..1fff)"},
      {section, 0, "extra pid 0 of kind 0 ignored, the PAT on PID 0 is generated here"},
      {audio, 0, "extra pid 0 of kind 4 ignored, the PAT on PID 0 is generated here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    // A fresh capture and table for each case, so a case sees only its own log lines and at most
    // one entry.
    kvtest::LogCapture log;
    kv::ExtraPids extras;
    // The return value is true exactly when the PID is taken.
    EXPECT_EQ(kv::appendExtraPid(extras, c.kind, c.pid), c.refusal == nullptr);
    if (c.refusal == nullptr) {
      ASSERT_EQ(extras.list().size(), 1u);
      EXPECT_EQ(extras.list()[0].pid, c.pid);
      EXPECT_EQ(log.lines(), std::vector<std::string>{});
    } else {
      EXPECT_TRUE(extras.list().empty());
      EXPECT_EQ(log.lines(), std::vector<std::string>{c.refusal});
    }
  }
}

}  // namespace
