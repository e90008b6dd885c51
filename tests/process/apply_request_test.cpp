// The live URL's keys applied at start-up over the configuration's settings: the extra PIDs, the
// audio wish and the stable PIDs they leave, and the "match" line each writes.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/log_capture.h"
#include "config/config.h"
#include "process/apply_request.h"
#include "psi/audio_preference.h"
#include "service/extra_pids.h"

namespace {

// Equality is defaulted so that two vectors of Pid compare kind by kind and PID by PID, in order.
struct Pid {
  kv::ExtraPidKind kind;
  std::int32_t pid;
  bool operator==(const Pid&) const = default;
};

// Copies each extra PID's kind and number in list order, so the comparison also checks the order
// in which the keys were applied.
std::vector<Pid> extraPidsOf(const kv::ConnectionSettings& settings) {
  std::vector<Pid> pids;
  for (const kv::ExtraPid& extra : settings.extraPids.list()) pids.push_back({extra.kind, extra.pid});
  return pids;
}

TEST(ApplyLiveKeys, EachKeyInTurnTheLastWishWins) {
  using enum kv::ExtraPidKind;
  // Longer than the 100 characters a language keeps: the last case expects it cut to its first
  // 100.
  const std::string longLang(150, 'x');
  // Each logged lang value is 100 characters, the three letters right-aligned behind blanks.
  const std::string padded = std::string(97, ' ') + "eng";
  struct Case {
    std::string afterGet;
    std::vector<Pid> pids;
    std::string lang;
    std::int32_t langpid;
    bool stablePids;
    std::vector<std::string> logged;
    bool configuredStablePids = false;
    bool movingPids = false;
  };
  // The expected values show how keys are read: "010" is octal (8), -3 is logged as its 32-bit hex
  // 0xfffffffd, any stablepids above 2 is logged as 1 and clears movingPids, and of two lang keys
  // the last one stays.
  const Case cases[] = {
      {" HTTP/1.1\r\n", {}, "", 0, false, {}},
      {" HTTP/1.1\r\n", {}, "", 0, true, {}, true},
      {"pmt=010&apid=0x1ff&lang=deu&lang=eng&langpid=0x44&stablepids=7 HTTP/1.1\r\n",
       {{section, 8}, {audio, 511}},
       "eng",
       68,
       true,
       {"match pmt=0x8", "match apid=0x1ff", "match lang=" + std::string(97, ' ') + "deu", "match lang=" + padded,
        "match langpid=0x44", "match stablepids=1"}},
      {"stablepids=1&stablepids=0&langpid=-3 HTTP/1.1\r\n",
       {},
       "",
       -3,
       false,
       {"match stablepids=1", "match stablepids=0", "match langpid=0xfffffffd"}},
      {"stablepids=0 HTTP/1.1\r\n", {}, "", 0, false, {"match stablepids=0"}, true},
      {"stablepids=2 HTTP/1.1\r\n", {}, "", 0, true, {"match stablepids=2"}, false, true},
      {"stablepids=2&stablepids=3 HTTP/1.1\r\n", {}, "", 0, true, {"match stablepids=2", "match stablepids=1"}},
      {"vpid=0x10000&vpid=0x100 HTTP/1.1\r\n",
       {{video, 256}},
       "",
       0,
       false,
       {"match vpid=0x10000", "extra pid 10000 of kind 2 ignored, not a PID (0..1fff)", "match vpid=0x100"}},
      {"lang=" + longLang + " HTTP/1.1\r\n", {}, std::string(100, 'x'), 0, false, {"match lang=" + std::string(100, 'x')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.afterGet);
    kv::ConnectionSettings settings;
    // The configuration's value comes before the keys, so an empty query keeps it and stablepids=0
    // overrides it.
    settings.stablePids = c.configuredStablePids;
    // Declared inside the loop so that each case sees only the lines its own call writes.
    kvtest::LogCapture log;
    kv::applyLiveKeys(c.afterGet, settings);
    EXPECT_EQ(extraPidsOf(settings), c.pids);
    EXPECT_EQ(std::string(kv::audioWishOf(settings.audioWish).lang), c.lang);
    EXPECT_EQ(settings.audioWish.pid, c.langpid);
    EXPECT_EQ(settings.stablePids, c.stablePids);
    EXPECT_EQ(settings.movingPids, c.movingPids);
    EXPECT_EQ(log.lines(), c.logged);
  }
}

// Forty apid keys in order, each within 1..40: only the first 32 are kept, so the last entry is
// PID 32.
TEST(ApplyLiveKeys, ExtraPidsStopAtTheTableSize) {
  kv::ConnectionSettings settings;
  std::string query;
  for (int pid = 1; pid <= 40; ++pid) query += "apid=" + std::to_string(pid) + "&";
  kv::applyLiveKeys(query, settings);
  ASSERT_EQ(settings.extraPids.list().size(), 32u);
  EXPECT_EQ(settings.extraPids.list()[31].pid, 32);
}

}  // namespace
