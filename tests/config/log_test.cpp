// The log line prefix: day-month-year, 24-hour time, six-digit microseconds, pid, tab; which
// files may become the log; the log started afresh past its size.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A folder of its own for a case, removed with everything in it.
struct LogFolder {
  std::string path;
  LogFolder() {
    char pattern[] = "/tmp/kv_logopen_XXXXXX";
    path = mkdtemp(pattern);
  }
  ~LogFolder() { std::system(("rm -rf " + path).c_str()); }
  LogFolder(const LogFolder&) = delete;
  LogFolder& operator=(const LogFolder&) = delete;
  void write(const std::string& name, const std::string& text) const { std::ofstream(path + "/" + name) << text; }
};

// A FIFO would hold the process in its open until someone reads it; a link or another user's
// file would let a local user have root append to any file (a link to /etc/ld.so.preload).
TEST(Log, OnlyARegularFileOrACharacterDeviceOfThisUserWithOneLinkBecomesTheLog) {
  struct Case {
    const char* name;
    const char* prepare;  // shell commands in the folder
    bool opened;
    const char* log = "log";
  };
  const Case cases[] = {
      {"a new file", "true", true},
      {"this user's file", "echo old > log", true},
      {"a FIFO", "mkfifo log", false},
      {"a directory", "mkdir log", false},
      {"a missing folder", "true", false, "missing/log"},
      {"a link to a file", "echo target > target && ln -s target log", false},
      {"a link to nothing", "ln -s target log", false},
      {"a second link of a file", "echo target > target && ln target log", false},
      {"another user's file", "echo target > log && chown 65534 log", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogFolder folder;
    ASSERT_EQ(std::system(("cd " + folder.path + " && " + c.prepare).c_str()), 0);
    const std::string log = folder.path + "/" + c.log;
    const std::string target = fileText(folder.path + "/target");
    kv::logClose();
    kv::logOpen(log.c_str());
    EXPECT_EQ(kv::logIsOpen(), c.opened);
    kv::logMessage("written\n");
    kv::logClose();
    EXPECT_EQ(fileText(folder.path + "/target"), target) << "a link's target is never written";
    struct stat status {};
    EXPECT_EQ(lstat((folder.path + "/target").c_str(), &status) == 0, !target.empty()) << "nor created";
    if (c.opened) {
      EXPECT_NE(fileText(log).find("\twritten\n"), std::string::npos);
    }
  }
  // /dev/null is a character device of root's; a FIFO that someone reads is refused all the same.
  kv::logOpen("/dev/null");
  EXPECT_EQ(kv::logIsOpen(), geteuid() == 0);
  kv::logClose();
  LogFolder folder;
  ASSERT_EQ(mkfifo((folder.path + "/fifo").c_str(), 0644), 0);
  const int reader = open((folder.path + "/fifo").c_str(), O_RDONLY | O_NONBLOCK);
  kv::logOpen((folder.path + "/fifo").c_str());
  EXPECT_FALSE(kv::logIsOpen());
  close(reader);
  kv::logClose();
}

TEST(Log, ANewLogTakesTheModeTheUmaskGives) {
  LogFolder folder;
  const mode_t saved = umask(027);
  kv::logOpen((folder.path + "/log").c_str());
  umask(saved);
  kv::logClose();
  struct stat status {};
  ASSERT_EQ(stat((folder.path + "/log").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0640u);
}

// With a size limit the log passes it by at most the lines of one flush; the older lines are
// kept in one file beside it.
TEST(Log, PastItsSizeTheLogStartsAfreshKeepingOneOlderFile) {
  LogFolder folder;
  const std::string log = folder.path + "/log";
  const std::string older = log + ".1";
  folder.write("log", std::string(900, 'x') + "\n");
  kv::logOpen(log.c_str(), 1000);
  for (int i = 0; i < 3; ++i) kv::logMessage("first %d\n", i);
  kv::logFlush();
  EXPECT_EQ(fileText(log).find("first"), std::string::npos) << "the lines went with the older file";
  EXPECT_NE(fileText(older).find("\tfirst 2\n"), std::string::npos);
  EXPECT_NE(fileText(log).find("\tlog started afresh, the older lines are in " + older + "\n"), std::string::npos);
  for (int round = 0; round < 40; ++round) {
    kv::logMessage("second %d %s\n", round, std::string(100, 'y').c_str());
    kv::logFlush();
  }
  kv::logClose();
  EXPECT_LT(std::filesystem::file_size(log), 1000u + 200u);
  EXPECT_LT(std::filesystem::file_size(older), 1000u + 200u);
  EXPECT_EQ(fileText(older).find("first"), std::string::npos) << "one older file only";
  EXPECT_NE(fileText(log).find("\tsecond 39 "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(log + ".2"));
}

// Every process appends to the same log: one that still writes to the file another has just
// renamed takes up the new one, and does not rename again (which would put the new, nearly
// empty log in place of the older lines).
TEST(Log, AProcessLeftOnTheRenamedFileTakesUpTheNewOne) {
  LogFolder folder;
  const std::string log = folder.path + "/log";
  kv::logOpen(log.c_str(), 1000);
  kv::logMessage("this process\n");
  kv::logFlush();
  const pid_t other = fork();
  if (other == 0) {
    kv::logClose();
    kv::logOpen(log.c_str(), 1000);
    kv::logMessage("the other process %s\n", std::string(1000, 'z').c_str());
    kv::logFlush();
    kv::logClose();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(other, &status, 0), other);
  kv::logMessage("after the other\n");
  kv::logFlush();
  kv::logMessage("taken up\n");
  kv::logFlush();
  kv::logClose();
  const std::string olderText = fileText(log + ".1");
  EXPECT_NE(olderText.find("the other process"), std::string::npos);
  EXPECT_NE(olderText.find("\tafter the other\n"), std::string::npos) << "this process's line in the file it held";
  const std::string text = fileText(log);
  EXPECT_NE(text.find("log started afresh"), std::string::npos);
  EXPECT_EQ(text.find("after the other"), std::string::npos);
  EXPECT_NE(text.find("\ttaken up\n"), std::string::npos);
}

}  // namespace
