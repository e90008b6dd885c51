// The log line prefix: day-month-year, 24-hour time, six-digit microseconds, pid, tab.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "config/log.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Log, EveryLineCarriesTheTimestampAndPidPrefix) {
  char path[] = "/tmp/kvlog.XXXXXX";
  close(mkstemp(path));
  kv::logOpen(path);
  for (int i = 0; i < 50; ++i) EXPECT_GT(kv::logMessage("line %d\n", i), 0);
  kv::logClose();
  const std::regex line(R"((\d\d)-(\d\d)-(\d{4}) (\d\d):(\d\d):(\d\d)\.(\d{6}) (\d+)\tline (\d+))");
  std::istringstream lines(readFile(path));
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
  unlink(path);
}

TEST(Log, WithoutAFileNothingIsWrittenAndMutingSilences) {
  EXPECT_EQ(kv::logMessage("nothing\n"), 0);
  kv::logFlush();
  char path[] = "/tmp/kvlog.XXXXXX";
  close(mkstemp(path));
  kv::logOpen(path);
  kv::logMute();
  EXPECT_EQ(kv::logMessage("muted\n"), 0);
  kv::logUnmute();
  kv::logMessage("last\n");
  kv::logClose();
  std::string text = readFile(path);
  EXPECT_EQ(text.find("muted"), std::string::npos);
  EXPECT_NE(text.find("\tlast\n"), std::string::npos);
  unlink(path);
}

TEST(Log, MessageWithoutLineEndRunsIntoTheNextPrefix) {
  char path[] = "/tmp/kvlog.XXXXXX";
  close(mkstemp(path));
  kv::logOpen(path);
  kv::logMessage("no end");
  kv::logMessage("next\n");
  kv::logClose();
  std::string text = readFile(path);
  EXPECT_NE(text.find("no end"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  unlink(path);
}

}  // namespace
