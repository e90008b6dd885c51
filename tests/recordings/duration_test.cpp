// A recording's duration: from the first and last PCR of one PID, looked for in a bounded part
// of the file, kept for the next walk in the runtime folder (only where it fits the recording as
// it is now), and one walk at a time.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/recording_folder.h"
#include "recordings/duration_cache.h"
#include "recordings/duration_scan.h"

namespace {

using kvtest::bytesOf;
using kvtest::kSecond;
using kvtest::tsPacket;

TEST(DurationScan, FromTheFirstAndLastPcrOfOnePid) {
  // Cut into at the start: the packets are found by their sync bytes.
  const std::string stream = std::string(77, '\x47') + tsPacket(0x100, std::nullopt) + tsPacket(0x101, 5 * kSecond) +
                             tsPacket(0x102, 1 * kSecond) + tsPacket(0x101, 6 * kSecond) + tsPacket(0x102, 90 * kSecond) +
                             tsPacket(0x101, 65 * kSecond + kSecond / 2) + tsPacket(0x100, std::nullopt);
  const std::optional<kv::Pcr> first = kv::firstPcr(bytesOf(stream));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->pid, 0x101);
  EXPECT_EQ(first->value, 5 * kSecond);
  EXPECT_EQ(kv::lastPcr(bytesOf(stream), 0x101), 65 * kSecond + kSecond / 2);
  EXPECT_FALSE(kv::lastPcr(bytesOf(stream), 0x200).has_value());
  EXPECT_FALSE(kv::firstPcr(bytesOf(std::string(5000, 'x'))).has_value());
  EXPECT_FALSE(kv::firstPcr(bytesOf(tsPacket(0x100, std::nullopt))).has_value());
}

TEST(DurationScan, SecondsBetweenTwoPcrs) {
  // The 33-bit base wraps after about 26.5 hours.
  constexpr std::uint64_t kWrap = (std::uint64_t{1} << 33) * 300;
  struct Case {
    std::uint64_t first;
    std::uint64_t last;
    std::int64_t seconds;
  };
  const Case cases[] = {
      {5 * kSecond, 65 * kSecond + kSecond / 2, 61},
      {kWrap - 10 * kSecond, 20 * kSecond, 30},
      // A clock that went back is no wrap: no duration rather than one of 26 hours.
      {kWrap / 8, 20 * kSecond, -1},
      {65 * kSecond, 5 * kSecond, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(kv::pcrSpanSeconds(c.first, c.last), c.seconds) << c.first << " to " << c.last;
}

// Bytes this process has read so far (any read call).
long long bytesRead() {
  std::ifstream io("/proc/self/io");
  std::string name;
  long long value = 0;
  while (io >> name >> value) {
    if (name == "rchar:") return value;
  }
  return -1;
}

// The duration each title is listed with.
std::map<std::string, long> durationsOf(const std::vector<kvtest::Listed>& listed) {
  std::map<std::string, long> durations;
  for (const kvtest::Listed& recording : listed) durations[recording.title] = static_cast<long>(recording.seconds);
  return durations;
}

// A recording's duration is looked for in a bounded part of it: a folder of recordings without
// a PCR costs a few reads each, not a megabyte. The durations found (and their lack) are kept
// for the next walk, which reads no recording again but one that has changed.
TEST(DurationCache, DurationsAreLookedForInABoundedPartAndKeptForTheNextWalk) {
  const kvtest::RecordingFolder folder;
  folder.recording("with pcr.ts", 2, 100);
  std::string noPcr;
  for (int i = 0; i < 20000; ++i) noPcr += tsPacket(0x100, std::nullopt);  // 3.76 MB
  for (int i = 0; i < 5; ++i) std::ofstream(folder.path + "/no pcr " + std::to_string(i) + ".ts", std::ios::binary) << noPcr;
  constexpr long long kChunk = 188 * 512;
  long long before = bytesRead();
  const std::vector<kvtest::Listed> first = kvtest::listedRecordings(folder.path);
  const long long firstReads = bytesRead() - before;
  EXPECT_EQ(durationsOf(first)["with pcr"], 2);
  EXPECT_EQ(durationsOf(first)["no pcr 3"], -1);
  EXPECT_LE(firstReads, 5 * 3 * kChunk + 2 * 20000);

  before = bytesRead();
  EXPECT_EQ(kvtest::listedRecordings(folder.path), first);
  EXPECT_LT(bytesRead() - before, 8192) << "the durations kept are taken";

  folder.recording("with pcr.ts", 4, 50);
  before = bytesRead();
  EXPECT_EQ(durationsOf(kvtest::listedRecordings(folder.path))["with pcr"], 4);
  EXPECT_LT(bytesRead() - before, 2 * kChunk + 8192) << "only the changed recording is read";

  struct stat status{};
  ASSERT_EQ(stat(kv::durationCachePath(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  ASSERT_EQ(stat((folder.runtime + "/run/kalvinter").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
}

// The file as it is read: only the lines of this root, whole and well formed, found by path,
// size and modification time.
TEST(DurationCache, TheDurationsKeptAreTakenOnlyWhereTheyFitTheRecording) {
  std::array<char, 256> line{};
  const kv::CachedDuration film{{"films/a b.ts", 1000, 1700000000, 5}, 42};
  std::string text(line.data(), kv::formatDurationCacheHeader("/media/hdd", line));
  text += std::string(line.data(), kv::formatCachedDuration(film, line));
  EXPECT_EQ(text, "durations under /media/hdd\n1000 1700000000 5 42 films/a b.ts\n");
  text += "7 1 2 -1 no duration.ts\n"
          "x 1 2 3 malformed.ts\n"
          "1 2 3 4\n"
          "1 2 3 -7 negative.ts\n"
          "5 6 7 8 cut off.ts";
  std::array<kv::CachedDuration, 8> entries{};
  const std::size_t count = kv::parseDurationCache(text, "/media/hdd", entries);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(entries[0].key.path, "films/a b.ts");
  EXPECT_EQ(entries[0].seconds, 42);
  EXPECT_EQ(entries[0].key.modifiedNanoseconds, 5);
  EXPECT_EQ(entries[1].key.path, "no duration.ts");
  EXPECT_EQ(entries[1].seconds, -1);
  EXPECT_EQ(kv::parseDurationCache(text, "/media/other", entries), 0u) << "another root's";
  EXPECT_EQ(kv::parseDurationCache(text, "/media", entries), 0u);
}

// A walk waits while another runs (it holds the durations' lock), then lists.
TEST(DurationCache, OneWalkRunsAtATime) {
  const kvtest::RecordingFolder folder;
  folder.recording("news.ts", 1, 10);
  kvtest::listedRecordings(folder.path);
  const int held = open(kv::durationCachePath(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  int done[2];
  ASSERT_EQ(pipe(done), 0);
  const pid_t walker = fork();
  if (walker == 0) {
    const char found = durationsOf(kvtest::listedRecordings(folder.path))["news"] == 1 ? 'y' : 'n';
    _exit(write(done[1], &found, 1) == 1 ? 0 : 1);
  }
  close(done[1]);
  pollfd wait{done[0], POLLIN, 0};
  EXPECT_EQ(poll(&wait, 1, 300), 0) << "a walk ran beside another";
  flock(held, LOCK_UN);
  close(held);
  char found = 0;
  EXPECT_EQ(read(done[0], &found, 1), 1);
  EXPECT_EQ(found, 'y');
  close(done[0]);
  int status = 0;
  waitpid(walker, &status, 0);
}

}  // namespace
