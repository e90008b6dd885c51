// The keys of a live URL, as read one at a time from the text after "GET /".
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "http/live_keys.h"

namespace {

// "apid=511 kind 4", "lang=deu", "langpid=-3".
std::string described(const kv::LiveKey& key) {
  std::string text(key.name);
  // Each kind appends its own value after the key's name: the number and pid kind for extra pids,
  // the text for lang, and the number for the rest.
  switch (key.kind) {
    case kv::LiveKeyKind::extraPid:
      return text + std::to_string(key.number) + " kind " + std::to_string(static_cast<int>(key.pidKind));
    case kv::LiveKeyKind::lang:
      return text + std::string(key.text);
    case kv::LiveKeyKind::langpid:
    case kv::LiveKeyKind::stablepids:
    case kv::LiveKeyKind::browser:
      return text + std::to_string(key.number);
  }
  // Reached only for a kind value outside the listed cases.
  return text;
}

std::vector<std::string> keysOf(std::string_view target) {
  std::vector<std::string> keys;
  while (const std::optional<kv::LiveKey> key = kv::nextLiveKey(target)) keys.push_back(described(*key));
  EXPECT_TRUE(target.empty());
  return keys;
}

TEST(LiveKeys, KeysOfTheLiveUrl) {
  using namespace std::string_view_literals;
  // 150 characters, which the case expects to be kept whole in the key.
  const std::string longLang(150, 'x');
  const std::string longToken = "lang=" + longLang + " HTTP/1.1\r\n";
  struct Case {
    std::string_view afterGet;  // the request line from right after "GET /"
    std::vector<std::string> keys;
  };
  // Numbers follow C prefixes: 0x1ff and 0777 are both 511, and 010 is 8. A leading ? yields
  // nothing. Empty or non-numeric values, an upper-case APID, a misspelled or bare name, and
  // browsers are skipped. An empty lang takes the next word. Reading stops at a NUL byte. Values
  // out of pid range are still returned.
  const Case cases[] = {
      {" HTTP/1.1\r\n", {}},
      {"", {}},
      {"?apid=0x1ff HTTP/1.1\r\n", {}},
      {"&apid=0x1ff HTTP/1.1\r\n", {"apid=511 kind 4"}},
      {"apid=0x1ff HTTP/1.1\r\n", {"apid=511 kind 4"}},
      {"apid=511&&&apid=0777 HTTP/1.1\r\n", {"apid=511 kind 4", "apid=511 kind 4"}},
      {"apid=&vpid=0x100 HTTP/1.1\r\n", {"vpid=256 kind 2"}},
      {"pmt=010&vpid=0x100&APID=5 HTTP/1.1\r\n", {"pmt=8 kind 0", "vpid=256 kind 2"}},
      {"apid=0x1ff&lang=deu HTTP/1.1\r\n", {"apid=511 kind 4", "lang=deu"}},
      {"lang=deu&lang=eng HTTP/1.1\r\n", {"lang=deu", "lang=eng"}},
      {"lang= HTTP/1.1\r\n", {"lang=HTTP/1.1"}},
      {"lang=\r\n", {}},
      {"langpid=0x44 HTTP/1.1\r\n", {"langpid=68"}},
      {"langpid=x&langpid=-3 HTTP/1.1\r\n", {"langpid=-3"}},
      {"lan=deu&pmt HTTP/1.1\r\n", {}},
      {"stablepids=1&stablepids=x&stablepids=0 HTTP/1.1\r\n", {"stablepids=1", "stablepids=0"}},
      {"stablepids=1&browser=1 HTTP/1.1\r\n", {"stablepids=1", "browser=1"}},
      {"browser=&browsers=1&browser=0x0 HTTP/1.1\r\n", {"browser=0"}},
      {"vpid=0x10000&apid=0 HTTP/1.1\r\n", {"vpid=65536 kind 2", "apid=0 kind 4"}},  // the table refuses them
      {longToken, {"lang=" + longLang}},  // cut to its length where it is kept
      {"apid=0x1ff\0&vpid=0x100 HTTP/1.1\r\n"sv, {"apid=511 kind 4"}},  // the text ends at a NUL byte
      {"apid=1&\0vpid=2"sv, {"apid=1 kind 4"}},
  };
  for (const Case& c : cases) {
    // The target is printed through a std::string so that embedded NUL bytes show in the failure
    // message.
    EXPECT_EQ(keysOf(c.afterGet), c.keys) << testing::PrintToString(std::string(c.afterGet));
  }
}

}  // namespace
