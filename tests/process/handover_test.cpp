// Which instance is the newer: the start time read from /proc/<pid>/stat, whose bracketed
// command name may itself hold blanks and brackets; and whether an instance handles SIGTERM
// yet, from the SigCgt mask of /proc/<pid>/status.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "process/handover.h"

namespace {

TEST(HandOver, StartTimeIsField22OfTheStatText) {
  struct Case {
    std::string stat;
    std::optional<std::uint64_t> ticks;  // none: not read
  };
  // state, ppid, pgrp, session, tty, tpgid, flags, 4 fault counts, 4 times, priority, nice,
  // threads, itrealvalue: 19 fields before the start time.
  const std::string before = " S 1 123 123 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 ";
  const Case cases[] = {
      {"123 (kalvinter)" + before + "4711 12345 67 0\n", 4711},
      {"123 (kal vin) ter)" + before + "4711 12345 67 0\n", 4711},
      {"123 ((x))" + before + "99999999999", 99999999999},
      {"123 (kalvinter)" + before, std::nullopt},
      {"123 (kalvinter)" + before + "12x4 5", std::nullopt},
      {"123 (kalvinter)" + before + "123456789012345678901 5", std::nullopt},
      {"123 (kalvinter) S 1 123 123 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 4711", std::nullopt},
      {"123 kalvinter" + before + "4711 12345 67 0\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stat);
    std::uint64_t ticks = 0;
    ASSERT_EQ(kv::startTicksFromStat(c.stat, ticks), c.ticks.has_value());
    if (c.ticks) {
      EXPECT_EQ(ticks, *c.ticks);
    }
  }
}

TEST(HandOver, SigtermCaughtIsBit15OfTheSigCgtMask) {
  struct Case {
    std::string status;
    std::optional<bool> caught;  // none: not read
  };
  const std::string before = "Name:\tkalvinter\nSigQ:\t0/7823\nSigPnd:\t0000000000000000\nSigIgn:\t0000000000004000\n";
  const Case cases[] = {
      {before + "SigCgt:\t0000000000004000\nCapInh:\t0\n", true},
      {before + "SigCgt:\t0000000000007a03\n", true},
      {before + "SigCgt:\t0000000180000000\nCapInh:\t0\n", false},  // a starting program: SIGTERM ignored or default
      {before + "SigCgt:\t0000000000000000", false},
      {before + "SigCgt:\t4000\n", true},
      {before + "SigCgt:\t\n", std::nullopt},
      {before + "SigCgt:\t00000000000040zz\n", std::nullopt},
      {before + "SigCgt:\t00000000000000004000\n", std::nullopt},  // more digits than a 64-bit mask
      {before + "ShdCgt:\t0000000000004000\n", std::nullopt},
      {"SigCgt:\t0000000000004000\n", std::nullopt},  // never the first line
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    bool caught = false;
    ASSERT_EQ(kv::sigtermCaughtFromStatus(c.status, caught), c.caught.has_value());
    if (c.caught) {
      EXPECT_EQ(caught, *c.caught);
    }
  }
}

}  // namespace
