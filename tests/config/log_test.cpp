// The log line prefix: day-month-year, 24-hour time, six-digit microseconds, pid, tab.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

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

TEST(Log, ARepeatedKindWritesItsAllowanceThenOneLineWithTheCount) {
  // Kinds live as long as the process, as the summaries keep a list of them.
  static kv::RepeatedLine garbage{"garbage", 3};
  static kv::RepeatedLine match{"match", 2};
  std::vector<std::string> lines;
  {
    kvtest::LogCapture log;
    for (int i = 0; i < 1000; ++i) kv::logRepeated(garbage, "garbage %d\n", i);
    EXPECT_FALSE(kv::logRepeated(garbage, "garbage again\n"));
    EXPECT_TRUE(kv::logRepeated(match, "match 1\n"));
    kv::logRepeatSummaries();
    EXPECT_TRUE(kv::logRepeated(garbage, "garbage after the summary\n")) << "the allowance starts anew";
    for (int i = 0; i < 5; ++i) kv::logRepeated(match, "match %d\n", i);
    lines = log.lines();
    kv::logClose();  // the count of what was left out since goes with the close
    lines = log.lines();
  }
  const std::vector<std::string> expected = {
      "garbage 0", "garbage 1", "garbage 2", "match 1", "998 more \"garbage\" lines not logged",
      "garbage after the summary", "match 0", "match 1", "3 more \"match\" lines not logged",
  };
  EXPECT_EQ(lines, expected);
}

// A FIFO would hold the process in its open until someone reads it.
TEST(Log, OnlyARegularFileOrACharacterDeviceBecomesTheLog) {
  char folder[] = "/tmp/kv_logopen_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string base = folder;
  ASSERT_EQ(mkfifo((base + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((base + "/dir").c_str(), 0755), 0);
  struct Case {
    std::string path;
    bool opened;
  };
  const Case cases[] = {
      {base + "/new", true}, {"/dev/null", true}, {base + "/fifo", false}, {base + "/dir", false},
      {base + "/missing/log", false},
  };
  for (const Case& c : cases) {
    kv::logClose();
    kv::logOpen(c.path.c_str());
    EXPECT_EQ(kv::logIsOpen(), c.opened) << c.path;
  }
  // A FIFO that someone reads is refused all the same.
  const int reader = open((base + "/fifo").c_str(), O_RDONLY | O_NONBLOCK);
  kv::logClose();
  kv::logOpen((base + "/fifo").c_str());
  EXPECT_FALSE(kv::logIsOpen());
  close(reader);
  kv::logClose();
  std::system(("rm -rf " + base).c_str());
}

}  // namespace
