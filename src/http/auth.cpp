#include "http/auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "config/log.h"
#include "config/text_view.h"

#if KV_STATIC_CRYPT
#include <crypt.h>
#else
#include <dlfcn.h>
#endif

namespace kv {
namespace {

constexpr std::string_view kTokenName = "token";
constexpr std::string_view kTokenKey = "token=";
constexpr std::size_t kAuthFileMax = 65536;
constexpr std::size_t kHashMax = 255;

using CryptR = char* (*)(const char* phrase, const char* setting, void* data);

#if !KV_STATIC_CRYPT
// crypt_r is looked up when a password is to be checked, not linked: every stream would
// otherwise load libcrypt at its start. glibc systems have it in libcrypt (libxcrypt's .so.1, or
// .so.2 without its compatibility names), uClibc in .so.0, musl in the C library itself. The
// libraries come first: a name looked up in the program's own scope may be a sanitizer's
// wrapper, which forwards to a libcrypt that was never loaded.
constexpr std::array<const char*, 3> kCryptLibraries = {"libcrypt.so.1", "libcrypt.so.2", "libcrypt.so.0"};
#endif

// Large enough for every C library's struct crypt_data (glibc's own was 128 kB, libxcrypt's is
// 32 kB); zero before the first call, as crypt_r requires.
alignas(16) std::array<std::uint8_t, 262144> cryptData{};

std::array<char, kAuthFileMax + 1> fileText{};
std::array<char, kMaxCredentialBytes> decoded{};

#if KV_STATIC_CRYPT
// The box's build carries libxcrypt inside: a box image's C library may have no crypt_r, and
// a statically linked program can load no library.
CryptR findCryptR() {
  return [](const char* phrase, const char* setting, void* data) {
    return crypt_r(phrase, setting, static_cast<crypt_data*>(data));
  };
}
#else
CryptR findCryptR() {
  static CryptR found = nullptr;
  static bool searched = false;
  if (searched) return found;
  searched = true;
  for (const char* library : kCryptLibraries) {
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) found = reinterpret_cast<CryptR>(dlsym(handle, "crypt_r"));
    if (found != nullptr) return found;
  }
  found = reinterpret_cast<CryptR>(dlsym(RTLD_DEFAULT, "crypt_r"));
  return found;
}
#endif

// Walks the whole of `secret` whatever `offered` holds, so the time taken tells nothing of
// how much of it was right.
bool equalInConstantTime(std::string_view secret, std::string_view offered) {
  unsigned difference = secret.size() == offered.size() ? 0u : 1u;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    const char other = i < offered.size() ? offered[i] : '\0';
    difference |= static_cast<unsigned char>(secret[i] ^ other);
  }
  return difference == 0;
}

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

struct FileLine {
  std::string_view name;
  std::string_view secret;  // the hash field, or the token
};

// The next "name:secret" line of the file, skipping comments, empty lines and lines without a
// colon; false at the end. A secret ends at the next colon (the rest of a shadow line).
bool nextLine(std::string_view& text, FileLine& line) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view current = before(text, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!current.empty() && current.back() == '\r') current.remove_suffix(1);
    if (current.empty() || current.front() == '#') continue;
    const std::size_t colon = current.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    line.name = before(current, colon);
    const std::string_view secret = after(current, colon + 1);
    line.secret = before(secret, secret.find(':'));
    return true;
  }
  return false;
}

bool passwordMatches(CryptR cryptR, std::string_view password, std::string_view hash) {
  if (hash.empty() || hash.size() > kHashMax) return false;
  std::array<char, kHashMax + 1> setting{};
  std::memcpy(setting.data(), hash.data(), hash.size());
  // The password is NUL-terminated in the decoding buffer.
  const char* result = cryptR(password.data(), setting.data(), cryptData.data());
  // A failure is NULL, or a string starting with '*' that never equals a hash.
  if (result == nullptr || result[0] == '*') return false;
  return equalInConstantTime(hash, result);
}

AuthOutcome checkPassword(std::string_view text, const Credentials& offered) {
  FileLine line;
  std::string_view userHash;
  std::string_view anyHash;
  bool known = false;
  while (nextLine(text, line)) {
    if (line.name == kTokenName) continue;
    if (anyHash.empty()) anyHash = line.secret;
    if (!known && line.name == offered.user) {
      known = true;
      userHash = line.secret;
    }
  }
  const CryptR cryptR = findCryptR();
  if (cryptR == nullptr) {
    logMessage("authfile: no crypt_r in this C library, passwords cannot be checked\n");
    return AuthOutcome::cannotCheck;
  }
  if (!known) {
    // The same work as for a known user, so the answer's time does not tell who exists.
    passwordMatches(cryptR, offered.password, anyHash);
    return AuthOutcome::unknownUser;
  }
  return passwordMatches(cryptR, offered.password, userHash) ? AuthOutcome::granted : AuthOutcome::wrongPassword;
}

AuthOutcome checkToken(std::string_view text, std::string_view token) {
  FileLine line;
  bool matched = false;
  while (nextLine(text, line)) {
    // Every token line is compared, the first match does not end the walk.
    if (line.name == kTokenName && !line.secret.empty() && equalInConstantTime(line.secret, token)) matched = true;
  }
  return matched ? AuthOutcome::granted : AuthOutcome::wrongToken;
}

// The file's text, or nothing (with a line saying why) when it must not be used.
bool loadAuthFile(const char* path, std::string_view& text) {
  const int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    logMessage("authfile %s: %s, no request is served\n", path, std::strerror(errno));
    return false;
  }
  struct stat status {};
  bool usable = false;
  if (fstat(fd, &status) != 0) {
    logMessage("authfile %s: %s, no request is served\n", path, std::strerror(errno));
  } else if (!S_ISREG(status.st_mode)) {
    logMessage("authfile %s is not a regular file, no request is served\n", path);
  } else if ((status.st_mode & (S_IROTH | S_IWOTH)) != 0) {
    logMessage("authfile %s may be read or written by others (mode %03o), refused: no request is served\n", path,
               static_cast<unsigned>(status.st_mode & 0777));
  } else if (status.st_size > static_cast<off_t>(kAuthFileMax)) {
    logMessage("authfile %s is larger than %zu bytes, refused: no request is served\n", path, kAuthFileMax);
  } else {
    usable = true;
  }
  std::size_t length = 0;
  while (usable && length < kAuthFileMax) {
    const ssize_t got = read(fd, fileText.data() + length, kAuthFileMax - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      logMessage("authfile %s: %s, no request is served\n", path, std::strerror(errno));
      usable = false;
    }
    if (got <= 0) break;
    length += static_cast<std::size_t>(got);
  }
  close(fd);
  text = std::string_view{fileText.data(), length};
  return usable;
}

}  // namespace

std::string_view urlToken(std::string_view target) {
  std::size_t end = 0;
  while (end < target.size() && target[end] != ' ' && !isControl(target[end])) ++end;
  target = before(target, end);
  for (std::size_t at = target.find(kTokenKey); at != std::string_view::npos; at = target.find(kTokenKey, at + 1)) {
    if (at != 0 && target[at - 1] != '?' && target[at - 1] != '&') continue;
    const std::string_view value = after(target, at + kTokenKey.size());
    return before(value, value.find('&'));
  }
  return {};
}

bool decodeBasic(std::string_view value, std::span<char> scratch, std::string_view& user, std::string_view& password) {
  constexpr std::string_view kScheme = "basic ";
  if (!startsWithIgnoringCase(value, kScheme)) return false;
  value.remove_prefix(kScheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  std::size_t length = 0;
  std::uint32_t bits = 0;
  int bitCount = 0;
  std::size_t at = 0;
  for (; at < value.size() && value[at] != '='; ++at) {
    const int digit = base64Value(value[at]);
    if (digit < 0) return false;
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    bitCount += 6;
    if (bitCount < 8) continue;
    bitCount -= 8;
    // One byte is kept free for the NUL after the password.
    if (length + 1 >= scratch.size()) return false;
    scratch[length++] = static_cast<char>((bits >> bitCount) & 0xFF);
  }
  const std::size_t padding = value.size() - at;
  if (padding > 2 || after(value, at).find_first_not_of('=') != std::string_view::npos) return false;
  if ((at + padding) % 4 != 0 && padding != 0) return false;
  const std::string_view text{scratch.data(), length};
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  if (std::any_of(text.begin(), text.end(), isControl)) return false;
  // Both parts NUL-terminated in place: crypt_r takes the password as a C string.
  scratch[colon] = '\0';
  scratch[length] = '\0';
  user = before(text, colon);
  password = after(text, colon + 1);
  return true;
}

AuthOutcome checkCredentials(std::string_view text, const Credentials& offered) {
  AuthOutcome outcome = AuthOutcome::noCredentials;
  if (offered.malformed) outcome = AuthOutcome::malformed;
  if (offered.basic) {
    outcome = checkPassword(text, offered);
    if (outcome == AuthOutcome::granted) return outcome;
  }
  if (!offered.token.empty()) {
    const AuthOutcome byToken = checkToken(text, offered.token);
    if (byToken == AuthOutcome::granted || outcome == AuthOutcome::noCredentials) outcome = byToken;
  }
  return outcome;
}

AuthOutcome authorise(const char* path, std::string_view target, std::string_view authorization, Credentials& offered) {
  offered = Credentials{};
  offered.token = urlToken(target);
  if (!authorization.empty()) {
    offered.basic = decodeBasic(authorization, decoded, offered.user, offered.password);
    offered.malformed = !offered.basic;
  }
  std::string_view text;
  if (!loadAuthFile(path, text)) return AuthOutcome::fileRefused;
  return checkCredentials(text, offered);
}

const char* authOutcomeText(AuthOutcome outcome) {
  switch (outcome) {
    case AuthOutcome::granted:
      return "granted";
    case AuthOutcome::noCredentials:
      return "no credentials";
    case AuthOutcome::malformed:
      return "malformed credentials";
    case AuthOutcome::unknownUser:
      return "unknown user";
    case AuthOutcome::wrongPassword:
      return "wrong password";
    case AuthOutcome::wrongToken:
      return "wrong token";
    case AuthOutcome::fileRefused:
      return "authfile unusable";
    case AuthOutcome::cannotCheck:
      return "passwords cannot be checked";
  }
  return "refused";
}

bool passwordsCheckable() { return findCryptR() != nullptr; }

}  // namespace kv
