// The request as parsed from its request line and header lines.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "http/request_message.h"

namespace {

using namespace std::string_view_literals;

// Only exact upper-case "GET /" and "HEAD /" give get and head; the target starts after the slash
// and runs to the end of the line, NUL bytes included. Other methods, a bare "GET" and an empty
// line give other. Header names match in any case, and the first of repeated headers wins. Spaces
// and tabs around a value are trimmed. A line may end in a bare newline or none, and names that
// only contain the wanted one, or lack its colon, do not match.
TEST(RequestMessage, MethodTargetAndTheHeaderValuesAnAnswerNeeds) {
  using kv::Method;
  // Fields left out of a row default to false or empty.
  struct Case {
    std::string_view line;
    std::string_view headers;
    Method method;
    std::string_view target;
    bool playlist = false;
    std::string_view host = "";
    std::string_view range = "";
    std::string_view authorization = "";
    std::string_view userAgent = "";
  };
  const Case cases[] = {
      {"GET /apid=1 HTTP/1.1\r\n", "", Method::get, "apid=1 HTTP/1.1\r\n"},
      {"HEAD /rec.ts HTTP/1.1\r\n", "", Method::head, "rec.ts HTTP/1.1\r\n"},
      {"GET /", "", Method::get, ""},
      {"GET /a.ts\0b HTTP/1.1\r\n"sv, "", Method::get, "a.ts\0b HTTP/1.1\r\n"sv},
      {"get /rec.ts HTTP/1.1\r\n", "", Method::other, "rec.ts HTTP/1.1\r\n"},
      {"POST /token=abc HTTP/1.1\r\n", "", Method::other, "/token=abc HTTP/1.1\r\n"},
      {"GET", "", Method::other, ""},
      {"", "", Method::other, ""},
      {"GET /playlist.m3u HTTP/1.1\r\n", "Host: box:8001\r\nUser-Agent: Kodi/20.1 (X11)\r\n\r\n", Method::get,
       "playlist.m3u HTTP/1.1\r\n", true, "box:8001", "", "", "Kodi/20.1 (X11)"},
      {"HEAD /playlist.m3u?token=x HTTP/1.1\r\n", "", Method::head, "playlist.m3u?token=x HTTP/1.1\r\n", true},
      {"GET /playlist.m3u8 HTTP/1.1\r\n", "", Method::get, "playlist.m3u8 HTTP/1.1\r\n", false},
      {"GET /rec.ts HTTP/1.1\r\n",
       "host:\tbox \r\nRANGE:  bytes=5- \r\nRange: bytes=7-\r\nAuthorization: Basic dTpw\r\n\r\n", Method::get,
       "rec.ts HTTP/1.1\r\n", false, "box", "bytes=5-", "Basic dTpw"},
      {"GET /rec.ts HTTP/1.1\r\n", "Hostname: other\nX-Range: bytes=1-\nrange bytes=2-\n\n", Method::get,
       "rec.ts HTTP/1.1\r\n"},
      {"GET /rec.ts HTTP/1.1\r\n", "Range: bytes=3-", Method::get, "rec.ts HTTP/1.1\r\n", false, "", "bytes=3-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.line)) + " " + testing::PrintToString(std::string(c.headers)));
    // The playlist flag is set for "playlist.m3u" with or without a query, and never for
    // "playlist.m3u8".
    const kv::RequestMessage message = kv::parseRequest(c.line, c.headers);
    EXPECT_EQ(message.method, c.method);
    EXPECT_EQ(message.target, c.target);
    EXPECT_EQ(message.playlist, c.playlist);
    EXPECT_EQ(message.host, c.host);
    EXPECT_EQ(message.range, c.range);
    EXPECT_EQ(message.authorization, c.authorization);
    EXPECT_EQ(message.userAgent, c.userAgent);
  }
}

}  // namespace
