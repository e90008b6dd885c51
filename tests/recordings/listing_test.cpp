// The walk of fileroot: which files are recordings (regular, named up to their first ".ts", not
// hidden, no link followed), newest first, the newest 1000 kept, and none that a request could
// not ask for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/recording_folder.h"

namespace {

std::vector<std::string> titlesOf(const std::vector<kvtest::Listed>& listed) {
  std::vector<std::string> titles;
  for (const kvtest::Listed& recording : listed) titles.push_back(recording.title);
  return titles;
}

TEST(Listing, RecordingsNewestFirstWithTheirDurationsAndSizes) {
  const kvtest::RecordingFolder folder;
  folder.recording("old news.ts", 3, 3000);
  folder.recording("sub/Film & more.ts", 2, 100);
  folder.recording("newest.ts", 1, 10);
  folder.recording("backup.ts.bak", 1, 5);      // its first .ts is not its end
  folder.recording("old.ts/inside.ts", 1, 5);   // nor here
  folder.recording(".hidden/secret.ts", 1, 5);
  folder.recording("notes.txt", 1, 5);
  symlink("/etc", (folder.path + "/etc-link.ts").c_str());
  symlink((folder.path + "/newest.ts").c_str(), (folder.path + "/newest-link.ts").c_str());
  const std::vector<kvtest::Listed> expected = {
      {"newest.ts", "newest", 1, 9776},
      {"sub/Film & more.ts", "Film & more", 2, 19176},
      {"old news.ts", "old news", 3, 28576},
  };
  EXPECT_EQ(kvtest::listedRecordings(folder.path), expected);
}

// More recordings than the listing holds, in no order of age on the disk, with names long
// enough that the newer ones replacing older ones fill the names' store: the newest are
// listed, newest first.
TEST(Listing, BeyondItsSizeTheNewestRecordingsAreListed) {
  const kvtest::RecordingFolder folder;
  const std::string subfolder = std::string(200, 'f');
  ASSERT_EQ(mkdir((folder.path + "/" + subfolder).c_str(), 0755), 0);
  constexpr int kCount = 1400;
  std::vector<int> ages(kCount);
  for (int i = 0; i < kCount; ++i) ages[i] = (i * 7919) % kCount + 1;  // each age once, shuffled
  // One "now" for all: on a slow machine (qemu) the loop spans seconds.
  const time_t now = time(nullptr);
  for (int i = 0; i < kCount; ++i) {
    const std::string full = folder.path + "/" + subfolder + "/" + std::string(195, 'n') + std::to_string(10000 + ages[i]) + ".ts";
    std::ofstream(full) << "";
    const timespec times[2] = {{0, UTIME_OMIT}, {now - ages[i], 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, full.c_str(), times, 0), 0);
  }
  kv::RecordingListing counts;
  const std::vector<std::string> titles = titlesOf(kvtest::listedRecordings(folder.path, &counts));
  ASSERT_EQ(titles.size(), 1000u);
  EXPECT_EQ(counts.leftOut, 400u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(titles[i], std::string(195, 'n') + std::to_string(10001 + i)) << "place " << i;
}

// A name whose URL or whose path below the root would be refused when asked for is not listed.
TEST(Listing, ARecordingThatCouldNotBeAskedForIsLeftOut) {
  const kvtest::RecordingFolder folder;
  std::string umlauts;
  for (int i = 0; i < 100; ++i) umlauts += "\xc3\xbc";  // 200 bytes, 600 when encoded
  folder.recording("short.ts", 1, 10);
  folder.recording(umlauts + "/" + umlauts + ".ts", 1, 10);  // a URL path of 1203 bytes
  std::string deep;  // 1020 bytes in all: it fits alone, not below the root's path
  for (int i = 0; i < 4; ++i) deep += std::string(250, 'd') + "/";
  folder.recording(deep + "x.ts", 1, 10);
  kv::RecordingListing counts;
  EXPECT_EQ(titlesOf(kvtest::listedRecordings(folder.path, &counts)), std::vector<std::string>{"short"});
  EXPECT_EQ(counts.unreachable, 2u);
}

TEST(Listing, NoneWhereTheRootCannotBeOpened) {
  kv::RecordingListing counts;
  EXPECT_TRUE(kvtest::listedRecordings("/nonexistent/recordings", &counts).empty());
  EXPECT_EQ(counts.rootFd, -1);
}

}  // namespace
