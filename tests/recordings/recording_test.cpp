// The file path taken from the URL: up to the first ".ts", never past a control byte, and
// refused when the name ends before any ".ts" or does not fit; inside fileroot, only a
// regular file whose resolved path lies in that folder, also while its folders are renamed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "common/file_root_race.h"
#include "recordings/recording.h"

namespace {

using namespace std::string_literals;

TEST(FilePath, TakenUpToTheFirstDotTsOfTheName) {
  struct Case {
    std::string afterGet;  // the request line from right after "GET /"
    std::optional<std::string> path;  // none: refused
  };
  const Case cases[] = {
      {"news.ts HTTP/1.1\r\n", "news.ts"},
      {"news.ts.part HTTP/1.1\r\n", "news.ts"},
      {"news.ts\n", "news.ts"},
      {"my news.ts HTTP/1.1\r\n", "my news.ts"},
      {"/recordings/news.ts HTTP/1.1\r\n", "/recordings/news.ts"},
      {"apid=0x1ff&x.ts HTTP/1.1\r\n", "apid=0x1ff&x.ts"},
      {"Nachrichten \xc3\xa4\xff.ts HTTP/1.1\r\n", "Nachrichten \xc3\xa4\xff.ts"},
      {"a.ts\0junk HTTP/1.1\r\n"s, "a.ts"},
      {"a.ts", "a.ts"},
      {".ts", ".ts"},
      {"News.TS HTTP/1.1\r\n", std::nullopt},
      {"/etc/shadow\0.ts HTTP/1.1\r\n"s, std::nullopt},
      {"/etc/shadow\r.ts HTTP/1.1\r\n", std::nullopt},
      {"/etc/shadow\t.ts HTTP/1.1\r\n", std::nullopt},
      {"/etc/shadow\x7f.ts HTTP/1.1\r\n", std::nullopt},
      {"/etc/shadow HTTP/1.1\r\n.ts", std::nullopt},
      {"news.t", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.afterGet));
    kv::RecordingPath path;
    EXPECT_EQ(kv::takeFilePath(c.afterGet, path), c.path ? kv::PathOutcome::taken : kv::PathOutcome::noSuffix);
    if (c.path) {
      EXPECT_EQ(std::string(path.text.data()), *c.path);
      EXPECT_EQ(path.length, c.path->size());
    }
  }
}

TEST(FilePath, APathLongerThanTheBufferIsRefused) {
  kv::RecordingPath path;
  std::string fits(1020, 'p');
  EXPECT_EQ(kv::takeFilePath(fits + ".ts HTTP/1.1\r\n", path), kv::PathOutcome::taken);
  EXPECT_EQ(std::string(path.text.data()), fits + ".ts");
  std::string tooLong(1021, 'p');
  EXPECT_EQ(kv::takeFilePath(tooLong + ".ts HTTP/1.1\r\n", path), kv::PathOutcome::tooLong);
  EXPECT_EQ(path.length, 1024u);
  EXPECT_EQ(path.text[0], '\0');
  EXPECT_EQ(kv::takeFilePath(std::string(2000, 'q') + ".ts", path), kv::PathOutcome::tooLong);
}

// A sparse file: no disk space taken, but a size a 32-bit offset cannot hold.
TEST(Recording, OneLargerThan2GiBOpensAndReadsToItsEnd) {
  char name[] = "/tmp/largerecXXXXXX";
  int writer = mkstemp(name);
  ASSERT_GE(writer, 0);
  const off_t tail = (off_t{3} << 30) + 5;
  ASSERT_EQ(pwrite(writer, "end", 3, tail), 3);
  close(writer);
  kv::RecordingPath path;
  path.length = std::strlen(name);
  std::memcpy(path.text.data(), name, path.length);
  int fd = kv::openRecording(path);
  unlink(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, tail, SEEK_SET), tail);
  std::array<char, 8> bytes{};
  EXPECT_EQ(read(fd, bytes.data(), bytes.size()), 3);
  EXPECT_EQ(std::string(bytes.data(), 3), "end");
  close(fd);
}

TEST(FileRoot, OnlyRegularFilesWhoseResolvedPathLiesInside) {
  char pattern[] = "/tmp/fileroot-XXXXXX";
  const std::string top = mkdtemp(pattern);
  const std::string media = top + "/media";
  for (const char* folder : {"/media", "/media/sub", "/media/dir.ts", "/mediax"}) mkdir((top + folder).c_str(), 0755);
  for (const char* file : {"/media/in.ts", "/media/sub/deep.ts", "/mediax/evil.ts", "/out.ts"}) {
    std::ofstream(top + file) << "x";
  }
  ASSERT_EQ(symlink("in.ts", (media + "/link-in.ts").c_str()), 0);
  ASSERT_EQ(symlink("../out.ts", (media + "/link-out.ts").c_str()), 0);
  ASSERT_EQ(symlink("media", (top + "/media-link").c_str()), 0);

  struct Case {
    std::string taken;  // the path as taken from the URL
    std::string root;
    std::optional<std::string> resolved;  // none: refused
  };
  const Case cases[] = {
      {"in.ts", media, media + "/in.ts"},
      {"sub/deep.ts", media, media + "/sub/deep.ts"},
      {"sub/../in.ts", media, media + "/in.ts"},
      {media + "/in.ts", media, media + "/in.ts"},
      {"link-in.ts", media, media + "/in.ts"},
      {"in.ts", media + "/", media + "/in.ts"},
      {"in.ts", top + "/media-link", media + "/in.ts"},
      {top + "/out.ts", "/", top + "/out.ts"},
      {"../out.ts", media, std::nullopt},
      {"../mediax/evil.ts", media, std::nullopt},
      {top + "/out.ts", media, std::nullopt},
      {"link-out.ts", media, std::nullopt},
      {"dir.ts", media, std::nullopt},
      {"missing.ts", media, std::nullopt},
      {"in.ts", top + "/missing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.taken + " in " + c.root);
    kv::RecordingPath path;
    ASSERT_EQ(kv::takeFilePath(c.taken, path), kv::PathOutcome::taken);
    EXPECT_EQ(kv::confineToFileRoot(c.root.c_str(), path), c.resolved.has_value());
    if (c.resolved) {
      EXPECT_EQ(std::string(path.text.data()), *c.resolved);
      const int fd = kv::openRecording(path);
      EXPECT_GE(fd, 0) << "what the check accepts opens";
      close(fd);
    }
  }
  kv::RecordingPath path;
  ASSERT_EQ(kv::takeFilePath("../out.ts", path), kv::PathOutcome::taken);
  EXPECT_TRUE(kv::confineToFileRoot("", path));
  EXPECT_EQ(std::string(path.text.data()), "../out.ts");
  std::system(("rm -rf '" + top + "'").c_str());
}

// Someone who may write inside fileroot swaps a folder for a symbolic link to a folder outside,
// and a recording for a link to one outside, while the same requests are checked and opened
// again and again: whatever opens is a recording inside, never one from outside.
TEST(FileRoot, NamesSwappedDuringTheOpenNeverLeadOutside) {
  char pattern[] = "/tmp/fileroot-race-XXXXXX";
  const std::string top = mkdtemp(pattern);
  int opened = 0;
  int leaked = 0;
  {
    const kvtest::FileRootRace race(top, "inside", "outside");
    ASSERT_TRUE(race.ready());
    for (int attempt = 0; attempt < 2000 && leaked == 0; ++attempt) {
      for (const char* name : race.kNames) {
        kv::RecordingPath path;
        if (kv::takeFilePath(name, path) != kv::PathOutcome::taken || !kv::confineToFileRoot(race.media.c_str(), path)) {
          continue;
        }
        const int fd = kv::openRecording(path);
        if (fd < 0) continue;
        std::array<char, 16> bytes{};
        const ssize_t got = read(fd, bytes.data(), bytes.size());
        close(fd);
        const std::string content(bytes.data(), static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        EXPECT_EQ(content, "inside") << name << " at attempt " << attempt;
        ++(content == "inside" ? opened : leaked);
      }
    }
  }
  EXPECT_GT(opened, 0) << "the race never let a request through: it tested nothing";
  std::system(("rm -rf '" + top + "'").c_str());
}

}  // namespace
