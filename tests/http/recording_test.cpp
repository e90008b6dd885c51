// The file path taken from the URL: up to the first ".ts", never past a control byte, and
// refused when the name ends before any ".ts" or does not fit; inside fileroot, only a
// regular file whose resolved path lies in that folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "http/recording.h"

namespace {

using namespace std::string_literals;

// A path runs from the start of the text up to and including the first ".ts", matched
// case-sensitively. Spaces, '&', a leading slash and bytes above 0x7F stay in it. It is refused
// when the text ends before ".ts", or when a control byte such as NUL, CR, tab or DEL comes first,
// which is why "/etc/shadow HTTP/1.1\r\n.ts" fails. Bytes after the ".ts", a NUL among them, are
// ignored.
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
    // takeFilePath only reports success; the path itself is read back through filePath(), so it is
    // checked only when the case expects one.
    EXPECT_EQ(kv::takeFilePath(c.afterGet), c.path.has_value());
    if (c.path) {
      EXPECT_EQ(std::string(kv::filePath()), *c.path);
    }
  }
}

// A 1020-byte name plus ".ts" is 1023 characters and is kept. One byte more, 1024, is refused, as
// is a 2003-character path with no request tail.
TEST(FilePath, APathLongerThanTheBufferIsRefused) {
  std::string fits(1020, 'p');
  EXPECT_TRUE(kv::takeFilePath(fits + ".ts HTTP/1.1\r\n"));
  EXPECT_EQ(std::string(kv::filePath()), fits + ".ts");
  std::string tooLong(1021, 'p');
  EXPECT_FALSE(kv::takeFilePath(tooLong + ".ts HTTP/1.1\r\n"));
  EXPECT_FALSE(kv::takeFilePath(std::string(2000, 'q') + ".ts"));
}

// A sparse file: no disk space taken, but a size a 32-bit offset cannot hold.
TEST(Recording, OneLargerThan2GiBOpensAndReadsToItsEnd) {
  char name[] = "/tmp/largerecXXXXXX";
  int writer = mkstemp(name);
  ASSERT_GE(writer, 0);
  // 3 GiB plus 5 is 3221225477, past the 2147483647 that a signed 32-bit offset reaches. Writing
  // three bytes there leaves a file of that size with holes before them.
  const off_t tail = (off_t{3} << 30) + 5;
  ASSERT_EQ(pwrite(writer, "end", 3, tail), 3);
  close(writer);
  int fd = kv::openRecording(name);
  // Unlinking right after the open removes the file even if an assertion below fails, while the
  // descriptor keeps it readable.
  unlink(name);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, tail, SEEK_SET), tail);
  std::array<char, 8> bytes{};
  // Asking for 8 bytes yields 3, since the file ends right after "end".
  EXPECT_EQ(read(fd, bytes.data(), bytes.size()), 3);
  EXPECT_EQ(std::string(bytes.data(), 3), "end");
  close(fd);
}

TEST(FileRoot, OnlyRegularFilesWhoseResolvedPathLiesInside) {
  char pattern[] = "/tmp/fileroot-XXXXXX";
  const std::string top = mkdtemp(pattern);
  const std::string media = top + "/media";
  // mediax shares its first letters with media, so only a check that ends at a path separator
  // keeps it out; dir.ts is a folder with a recording's name.
  for (const char* folder : {"/media", "/media/sub", "/media/dir.ts", "/mediax"}) mkdir((top + folder).c_str(), 0755);
  for (const char* file : {"/media/in.ts", "/media/sub/deep.ts", "/mediax/evil.ts", "/out.ts"}) {
    std::ofstream(top + file) << "x";
  }
  // link-in.ts points inside the root, link-out.ts points out of it, and media-link is a second
  // way into the root itself.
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
    // Each case first takes the path as the URL would, then confines it. On success filePath()
    // holds the fully resolved absolute path, with a relative path read against the root.
    ASSERT_TRUE(kv::takeFilePath(c.taken));
    EXPECT_EQ(kv::confineToFileRoot(c.root.c_str()), c.resolved.has_value());
    if (c.resolved) {
      EXPECT_EQ(std::string(kv::filePath()), *c.resolved);
    }
  }
  ASSERT_TRUE(kv::takeFilePath("../out.ts"));
  // An empty root confines nothing: even "../out.ts" passes and the path stays as taken.
  EXPECT_TRUE(kv::confineToFileRoot(""));
  EXPECT_EQ(std::string(kv::filePath()), "../out.ts");
  std::system(("rm -rf '" + top + "'").c_str());
}

}  // namespace
