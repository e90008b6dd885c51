// The log line prefix: day-month-year, 24-hour time, six-digit microseconds, pid, tab.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>

#include "common/log_capture.h"
#include "config/log.h"

namespace {

TEST(Log, EveryLineCarriesTheTimestampAndPidPrefix) {
  kvtest::LogCapture log;
  for (int i = 0; i < 50; ++i) EXPECT_GT(kv::logMessage("line %d\n", i), 0);
  const std::regex line(R"((\d\d)-(\d\d)-(\d{4}) (\d\d):(\d\d):(\d\d)\.(\d{6}) (\d+)\tline (\d+))");
  std::istringstream lines(log.text());
  std::string text;
  int count = 0;
  while (std::getline(lines, text)) {
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(text, parts, line)) << text;
    EXPECT_LE(std::stoi(parts[1]), 31);
    EXPECT_LE(std::stoi(parts[2]), 12);
    EXPECT_LE(std::stoi(parts[4]), 23);
    EXPECT_EQ(std::stoi(parts[8]), getpid());
    EXPECT_EQ(std::stoi(parts[9]), count++);
  }
  EXPECT_EQ(count, 50);
}

TEST(Log, WithoutAFileNothingIsWrittenAndMutingSilences) {
  kv::logClose();
  EXPECT_EQ(kv::logMessage("nothing\n"), 0);
  kv::logFlush();
  kvtest::LogCapture log;
  kv::logMute();
  EXPECT_EQ(kv::logMessage("muted\n"), 0);
  kv::logUnmute();
  kv::logMessage("last\n");
  const std::string text = log.text();
  EXPECT_EQ(text.find("muted"), std::string::npos);
  EXPECT_NE(text.find("\tlast\n"), std::string::npos);
}

TEST(Log, MessageWithoutLineEndRunsIntoTheNextPrefix) {
  kvtest::LogCapture log;
  kv::logMessage("no end");
  kv::logMessage("next\n");
  const std::string text = log.text();
  EXPECT_NE(text.find("no end"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

}  // namespace
