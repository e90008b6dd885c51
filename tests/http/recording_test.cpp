// The file path taken from the URL: up to the first ".ts", never past a control byte, and
// refused when the name ends before any ".ts" or does not fit.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "http/recording.h"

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
    EXPECT_EQ(kv::takeFilePath(c.afterGet), c.path.has_value());
    if (c.path) {
      EXPECT_EQ(std::string(kv::filePath()), *c.path);
    }
  }
}

TEST(FilePath, APathLongerThanTheBufferIsRefused) {
  std::string fits(1020, 'p');
  EXPECT_TRUE(kv::takeFilePath(fits + ".ts HTTP/1.1\r\n"));
  EXPECT_EQ(std::string(kv::filePath()), fits + ".ts");
  std::string tooLong(1021, 'p');
  EXPECT_FALSE(kv::takeFilePath(tooLong + ".ts HTTP/1.1\r\n"));
  EXPECT_FALSE(kv::takeFilePath(std::string(2000, 'q') + ".ts"));
}

}  // namespace
