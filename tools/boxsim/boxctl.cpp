// boxctl: sends one command to boxsim's control socket and prints the answer line.
//   boxctl [--root DIR | --socket PATH] COMMAND [ARGUMENT...]
// Exit status 0 for an "ok" answer, 1 for an "error" answer, 2 when boxsim cannot be reached.
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "config/unix_socket.h"

namespace {

// Appends without a terminator. A success leaves length at most the buffer size minus 2, so the
// newline main writes after the last word always fits.
bool appendText(std::span<char> out, std::size_t& length, const char* text) {
  std::size_t n = std::strlen(text);
  if (length + n + 1 >= out.size()) return false;
  std::memcpy(out.data() + length, text, n);
  length += n;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* root = std::getenv("KALVINTER_ROOT");
  const char* socketPath = nullptr;
  int first = 1;
  // Options come in pairs ahead of the command. An unknown "--" word ends the options and becomes
  // the command, and so does a final option with no value.
  while (first + 1 < argc && argv[first][0] == '-' && argv[first][1] == '-') {
    if (std::strcmp(argv[first], "--root") == 0) root = argv[first + 1];
    else if (std::strcmp(argv[first], "--socket") == 0) socketPath = argv[first + 1];
    else break;
    first += 2;
  }
  if (first >= argc) {
    std::fprintf(stderr, "usage: boxctl [--root DIR | --socket PATH] COMMAND [ARGUMENT...]\n");
    return 2;
  }
  std::array<char, 4096> path{};
  // With neither --socket nor KALVINTER_ROOT, the root is empty and the path becomes
  // "/run/boxsim/control".
  int n = socketPath ? std::snprintf(path.data(), path.size(), "%s", socketPath)
                     : std::snprintf(path.data(), path.size(), "%s/run/boxsim/control", root ? root : "");
  // snprintf returns the length it wanted, so n at or above the buffer size means the path was cut
  // short.
  if (n < 0 || static_cast<std::size_t>(n) >= path.size()) {
    std::fprintf(stderr, "boxctl: socket path too long\n");
    return 2;
  }
  std::array<char, 65536> line{};
  std::size_t length = 0;
  for (int i = first; i < argc; ++i)
    if ((i > first && !appendText(line, length, " ")) || !appendText(line, length, argv[i])) {
      std::fprintf(stderr, "boxctl: command too long\n");
      return 2;
    }
  line[length++] = '\n';
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || kv::connectUnix(fd, path.data()) != 0) {
    std::fprintf(stderr, "boxctl: cannot reach boxsim at %s: %s\n", path.data(), std::strerror(errno));
    return 2;
  }
  // MSG_NOSIGNAL stops a vanished peer from raising SIGPIPE. A short send also exits with status
  // 2.
  if (send(fd, line.data(), length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) return 2;
  std::array<char, 65536> answer{};
  std::size_t have = 0;
  // Stops at a trailing newline, at close or error, or one byte short of full. That last byte
  // stays zero, so the answer always ends in a zero byte.
  while (have < answer.size() - 1) {
    ssize_t got = recv(fd, answer.data() + have, answer.size() - 1 - have, 0);
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
    if (answer[have - 1] == '\n') break;
  }
  close(fd);
  if (have == 0) return 2;
  std::fwrite(answer.data(), 1, have, stdout);
  // Any answer not starting with "ok", a cut-off one included, gives status 1.
  return std::strncmp(answer.data(), "ok", 2) == 0 ? 0 : 1;
}
