// Who is served when `authfile` is set: the file of "user:hash" and "token:value" lines, read
// once per request with its mode checked, and the check of the request's Basic credentials or
// URL token against it. readRequest calls `authorise` before anything else is decided.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kv {

enum class AuthOutcome : std::uint8_t {
  granted,
  noCredentials,    // neither an Authorization header nor a token key
  malformed,        // an Authorization header that is not Basic base64 of "user:password"
  unknownUser,
  wrongPassword,
  wrongToken,
  fileRefused,      // the file is missing, unreadable, too large or open to others: nobody is served
  cannotCheck,      // no crypt_r in this C library: password lines never match
};

// What the request offered, as views into the request's own memory (the token) or into the
// decoding buffer of `decodeBasic` (user and password).
struct Credentials {
  std::string_view user;
  std::string_view password;
  std::string_view token;
  bool basic = false;      // an Authorization header was decoded
  bool malformed = false;  // an Authorization header that could not be
};

inline constexpr std::size_t kMaxCredentialBytes = 512;

// The value of the URL key "token" in a request target (the text after "GET /" up to its first
// blank or control byte): a "token=" at the start or right after "?" or "&", up to the next "&".
// Empty when there is none.
std::string_view urlToken(std::string_view target);

// An Authorization value "Basic <base64 of user:password>" (scheme without regard to case),
// decoded into `scratch`. False for any other scheme, bad base64, no colon, a NUL or control
// byte, or more than the scratch holds.
bool decodeBasic(std::string_view value, std::span<char> scratch, std::string_view& user, std::string_view& password);

// The check against the file's text: a token compared with every "token:" line in constant
// time; a user's password through crypt_r against the hash of the user's line (a hash field
// ends at the next colon, so /etc/shadow lines may be copied as they are). An unknown user costs
// the same crypt_r as a known one. Lines starting with '#' and empty lines are passed over.
AuthOutcome checkCredentials(std::string_view fileText, const Credentials& offered);

// Whole request: reads `path` (refused when it is not a regular file, is larger than 64 kB, or
// may be read or written by others, each with a log line), takes the credentials from the
// target and the Authorization value, and checks them. `offered` receives what was taken, for
// the playlist's URLs.
AuthOutcome authorise(const char* path, std::string_view target, std::string_view authorization, Credentials& offered);

// For the refusal's log line.
const char* authOutcomeText(AuthOutcome outcome);

// True when crypt_r could be found (in the C library itself or in libcrypt).
bool passwordsCheckable();

}  // namespace kv
