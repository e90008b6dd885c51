// The password check: the URL token, the Basic header's decoding, the file's lines against
// what a request offers, and the file's own refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string>

#include "http/auth.h"

namespace {

using kv::AuthOutcome;

// openssl passwd -6 -salt kalvinterSalt1 'open sesame', and -salt otherSalt22 'hunter2'
constexpr const char* kAliceHash =
    "$6$kalvinterSalt1$pd0PDb8TQjfHg5YWaF1KPWizepTC.gD7j6/AZulqiNNVYtjspo/6s9uDleb23iuo8MrsAkF7.PPcE7RlnEo1g.";
constexpr const char* kBobHash =
    "$6$otherSalt22$xnGciK31OKrLaZgNZJMMzidMsYkNawy5FbAp9VWbd14csk/TVnnxweHlXz5JNEu72j1Zwv6LTfyQozanWW2090";
// The other schemes of shadow files: SHA-256 ('open sesame') and yescrypt ('hunter2').
constexpr const char* kCarolHash = "$5$kalvinterSalt5$fIyWXY6jr1gIbUCa7amS6PblZW3KxciUd3b.JL5jO/3";
constexpr const char* kDaveHash = "$y$j9T$kalvinterSaltY12$nhQlsUxDciSP7nBhLFJJIyaIOWzRLp4aDaQ6UXOs5x5";

// The key counts only at the start or right after ? or &. Scanning stops at the space before the
// protocol. In "xtoken=1&token=2" the longer name is passed over and the later real key wins.
TEST(UrlToken, AKeyAtTheStartOrAfterAQuestionMarkOrAmpersand) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"token=abc HTTP/1.1\r\n", "abc"},
      {"lang=deu&token=abc&apid=1 HTTP/1.1\r\n", "abc"},
      {"rec.ts?token=abc HTTP/1.1\r\n", "abc"},
      {"playlist.m3u?x=1&token=a%20b\r\n", "a%20b"},
      {"mytoken=abc HTTP/1.1\r\n", ""},
      {"rec.ts HTTP/1.1 token=abc\r\n", ""},  // past the target
      {"token=\r\n", ""},
      {"xtoken=1&token=2", "2"},
  };
  for (const auto& [target, token] : cases) EXPECT_EQ(kv::urlToken(target), token) << target;
}

TEST(BasicCredentials, DecodedOnlyWhenWholeAndWellFormed) {
  struct Case {
    std::string_view value;
    bool decoded;
    std::string_view user;
    std::string_view password;
  };
  // 800 base64 characters would decode to 600 bytes; the case expects this to be refused.
  const std::string tooLong = "Basic " + std::string(800, 'Q');
  const Case cases[] = {
      {"Basic YWxpY2U6b3BlbiBzZXNhbWU=", true, "alice", "open sesame"},
      {"basic   YWxpY2U6b3BlbiBzZXNhbWU=", true, "alice", "open sesame"},
      {"Basic YWxpY2U6b3BlbiBzZXNhbWU", true, "alice", "open sesame"},  // padding left out
      {"Basic Og==", true, "", ""},
      {"Basic YTpiOmM=", true, "a", "b:c"},                  // the first colon splits
      {"Bearer YWxpY2U6b3BlbiBzZXNhbWU=", false, "", ""},
      {"Basic YWxpY2U=", false, "", ""},                     // no colon
      {"Basic YWxp*2U6b3Bl", false, "", ""},                 // not base64
      {"Basic YWxpY2U6b3BlbiBzZXNhbWU=x", false, "", ""},    // bytes after the padding
      {"Basic YTpiAA==", false, "", ""},                     // a NUL in the password
      {"Basic", false, "", ""},
      {tooLong, false, "", ""},
  };
  for (const Case& c : cases) {
    // A fresh scratch for each case; the decoded user and password are views into it.
    std::array<char, kv::kMaxCredentialBytes> scratch{};
    std::string_view user;
    std::string_view password;
    EXPECT_EQ(kv::decodeBasic(c.value, scratch, user, password), c.decoded) << c.value;
    if (!c.decoded) continue;
    EXPECT_EQ(user, c.user) << c.value;
    EXPECT_EQ(password, c.password) << c.value;
    // The byte just past the password view lies inside scratch and must be NUL.
    EXPECT_EQ(password.data()[password.size()], '\0') << "crypt_r takes it as a C string";
  }
}

TEST(CheckCredentials, OnlyAPasswordOrTokenTheFileHoldsIsGranted) {
  // The file mixes a comment line, a blank line, a CRLF line ending with shadow-style fields after
  // alice's hash, two token lines (one empty) and an account whose hash field is "!".
  const std::string file = std::string("# users\n\nalice:") + kAliceHash + ":19000:0:99999:7:::\r\n" +
                           "bob:" + kBobHash + "\n" + "carol:" + kCarolHash + "\n" + "dave:" + kDaveHash + "\n" +
                           "token:s3cret-token\n" + "token:\n" + "locked:!\n";
  // Views that stay valid: the decoded password must end in a NUL.
  const std::string sesame("open sesame\0", 12);
  const std::string hunter("hunter2\0", 8);
  const std::string wrong("wrong\0", 6);
  struct Case {
    kv::Credentials offered;
    AuthOutcome outcome;
    bool needsCrypt;
  };
  // Builds Basic-style offers: the view leaves out the stored NUL, the fourth field is set and the
  // fifth is clear.
  auto basic = [](std::string_view user, const std::string& password) {
    return kv::Credentials{user, {password.data(), password.size() - 1}, {}, true, false};
  };
  auto token = [](std::string_view value) { return kv::Credentials{{}, {}, value, false, false}; };
  // A "!" hash matches no password. Empty and "token" user names are unknown. A token one
  // character short or long is wrong. With the fifth field set, the outcome is malformed only when
  // no token is offered, and a valid token is granted even beside a wrong Basic password.
  const Case cases[] = {
      {{}, AuthOutcome::noCredentials, false},
      {basic("alice", sesame), AuthOutcome::granted, true},
      {basic("bob", hunter), AuthOutcome::granted, true},
      {basic("alice", hunter), AuthOutcome::wrongPassword, true},
      {basic("bob", wrong), AuthOutcome::wrongPassword, true},
      {basic("carol", sesame), AuthOutcome::granted, true},
      {basic("carol", hunter), AuthOutcome::wrongPassword, true},
      {basic("dave", hunter), AuthOutcome::granted, true},
      {basic("dave", sesame), AuthOutcome::wrongPassword, true},
      {basic("mallory", sesame), AuthOutcome::unknownUser, true},
      {basic("locked", wrong), AuthOutcome::wrongPassword, true},
      {basic("", wrong), AuthOutcome::unknownUser, true},
      {basic("token", wrong), AuthOutcome::unknownUser, true},  // token lines are no users
      {token("s3cret-token"), AuthOutcome::granted, false},
      {token("s3cret-toke"), AuthOutcome::wrongToken, false},
      {token("s3cret-token2"), AuthOutcome::wrongToken, false},
      {{{}, {}, {}, false, true}, AuthOutcome::malformed, false},
      {{{}, {}, "s3cret-token", false, true}, AuthOutcome::granted, false},
      {{"alice", {wrong.data(), 5}, "s3cret-token", true, false}, AuthOutcome::granted, true},
  };
#if KV_STATIC_CRYPT
  // A static crypt build must be able to check hashes, so the crypt cases cannot be skipped
  // silently there.
  ASSERT_TRUE(kv::passwordsCheckable()) << "the box's build carries libxcrypt";
#endif
  for (const Case& c : cases) {
    // Elsewhere, hash checks are skipped when no crypt support is present, and only the token
    // cases run.
    if (c.needsCrypt && !kv::passwordsCheckable()) continue;
    EXPECT_EQ(kv::checkCredentials(file, c.offered), c.outcome)
        << "user " << c.offered.user << " password " << c.offered.password << " token " << c.offered.token;
  }
}

TEST(AuthFile, UsedOnlyWhenNobodyElseMayReadOrWriteIt) {
  char folder[] = "/tmp/kvauth-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/users";
  // The temporary stream flushes and closes at the end of the statement, before authorise reads
  // the file.
  std::ofstream(path) << "token:abc\n";
  const std::string target = "token=abc HTTP/1.1\r\n";
  kv::Credentials offered;
  // Read access for the group (0640) is accepted; read or write access for others is refused.
  const std::pair<mode_t, AuthOutcome> modes[] = {
      {0600, AuthOutcome::granted},
      {0640, AuthOutcome::granted},
      {0604, AuthOutcome::fileRefused},
      {0602, AuthOutcome::fileRefused},
  };
  for (const auto& [mode, outcome] : modes) {
    chmod(path.c_str(), mode);
    EXPECT_EQ(kv::authorise(path.c_str(), target, "", offered), outcome) << std::oct << mode;
  }
  EXPECT_EQ(kv::authorise(folder, target, "", offered), AuthOutcome::fileRefused) << "a directory";
  EXPECT_EQ(kv::authorise((path + ".missing").c_str(), target, "", offered), AuthOutcome::fileRefused);
  chmod(path.c_str(), 0600);
  std::ofstream(path) << "token:abc\n" << std::string(70000, '#');
  EXPECT_EQ(kv::authorise(path.c_str(), target, "", offered), AuthOutcome::fileRefused) << "larger than 64 kB";
  // With the oversized file, a malformed Basic header still gives fileRefused, so the file is
  // judged before the header.
  EXPECT_EQ(kv::authorise(path.c_str(), target, "Basic !!", offered), AuthOutcome::fileRefused);
  // Removes the temporary folder and its file.
  std::system(("rm -rf " + std::string(folder)).c_str());
}

}  // namespace
