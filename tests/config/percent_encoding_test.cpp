// Percent-encoding of URL parts: every byte but the unreserved ones as %XX, "/" kept for a path,
// and nothing written past the room given.
#include "config/percent_encoding.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

TEST(PercentEncoding, PathsArePercentEncodedAndTheEncodingMustFit) {
  std::array<char, 64> out{};
  auto encoded = [&](std::string_view text, bool keepSlash) {
    const std::optional<std::size_t> length = kv::percentEncode(text, keepSlash, out);
    return length ? std::string(out.data(), *length) : std::string("(does not fit)");
  };
  EXPECT_EQ(encoded("news/2024 Tagesschau \xc3\xbc&?#%.ts", true), "news/2024%20Tagesschau%20%C3%BC%26%3F%23%25.ts");
  EXPECT_EQ(encoded("a/b:c@d", false), "a%2Fb%3Ac%40d");
  EXPECT_EQ(encoded(std::string(22, ' '), true), "(does not fit)");
  EXPECT_EQ(encoded(std::string(64, 'a'), true), std::string(64, 'a'));
}

}  // namespace
