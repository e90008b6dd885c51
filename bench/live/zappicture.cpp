// zappicture: zap to first picture in a real client. It is the super-server and the tap at once:
// it starts ffmpeg (libavformat and libavcodec decoding as players do, each picture reported by
// the showinfo filter with the byte position of its packet), accepts ffmpeg's connection, starts
// the server for it with the connection on fd 0 and fd 1, passes the stream on and notes where in
// the stream each new PAT version begins. It zaps the stand-in box itself through its control
// socket, and for every zap prints the time from the command (boxsim sends the CA PMT message as
// it takes it) to the first picture decoded from a packet at or after the new service's PAT.
//
//   zappicture --box-root ROOT --url PATH --zaps N --gap SECONDS [--env NAME=VALUE]...
//              --services NAME,NAME,... -- SERVER ARGS...
// Output, one line per zap: "zap N SERVICE picture_ms MS" (MS is -1 when no picture came before
// the next zap), then "done".
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <span>
#include <vector>

#include "config/unix_socket.h"
#include "psi/ts_reader.h"

namespace {

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Zap {
  std::string service;
  double commanded = 0;
  long long offset = -1;  // where the new service's first PAT begins in the stream body
  double picture = -1;
};

bool control(const std::string& root, const std::string& command) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (kv::connectUnix(fd, root + "/run/boxsim/control") != 0) {
    close(fd);
    return false;
  }
  const std::string line = command + "\n";
  const bool sent = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  char answer[256];
  const ssize_t n = read(fd, answer, sizeof answer);
  close(fd);
  return sent && n > 2 && std::strncmp(answer, "ok", 2) == 0;
}

pid_t startWithPipe(std::vector<std::string> argv, int& out) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(ends[1], 2);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    std::vector<char*> args;
    for (std::string& word : argv) args.push_back(word.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(ends[1]);
  out = ends[0];
  return pid;
}

pid_t startServer(const std::vector<std::string>& server, const std::vector<std::string>& environment, int connection) {
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(connection, 0);
    dup2(connection, 1);
    for (const std::string& entry : environment) putenv(const_cast<char*>(entry.c_str()));
    std::vector<std::string> copies = server;
    std::vector<char*> args;
    for (std::string& word : copies) args.push_back(word.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// Splits "a,b,c".
std::vector<std::string> names(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t comma = list.find(',', start);
    out.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  std::string url = "/";
  int zapCount = 20;
  double gap = 3;
  std::vector<std::string> environment;
  std::vector<std::string> services;
  std::vector<std::string> server;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--") {
      for (++i; i < argc; ++i) server.push_back(argv[i]);
      break;
    }
    if (i + 1 >= argc) break;
    const std::string value = argv[++i];
    if (option == "--box-root") root = value;
    else if (option == "--url") url = value;
    else if (option == "--zaps") zapCount = std::atoi(value.c_str());
    else if (option == "--gap") gap = std::atof(value.c_str());
    else if (option == "--env") environment.push_back(value);
    else if (option == "--services") services = names(value);
  }
  if (root.empty() || server.empty() || services.empty()) {
    std::fprintf(stderr, "usage: zappicture --box-root ROOT --url PATH --zaps N --gap S --services A,B,... "
                         "[--env NAME=VALUE]... -- SERVER ARGS...\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 1);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string target = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + url;

  int report = -1;
  const pid_t ffmpeg = startWithPipe({"ffmpeg", "-hide_banner", "-nostdin", "-i", target, "-vf", "showinfo", "-f",
                                      "null", "-"},
                                     report);
  const int player = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  // The server gets a TCP connection of its own, as under a super-server.
  const int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connect(upstream, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  const pid_t program = startServer(server, environment, connection);
  close(connection);

  std::vector<Zap> zaps;
  std::string pending;
  std::string lines;
  long long bodyOffset = -1;  // -1 until the answer's header has passed
  int patVersion = -1;
  const double first = now() + gap;
  double nextZap = first;
  const double end = first + gap * zapCount;
  while (now() < end + gap) {
    if (now() >= nextZap && static_cast<int>(zaps.size()) < zapCount) {
      Zap zap;
      zap.service = services[zaps.size() % services.size()];
      zap.commanded = now();
      control(root, "zap " + zap.service);
      zaps.push_back(zap);
      nextZap += gap;
    }
    pollfd watched[3] = {{player, POLLIN, 0}, {upstream, POLLIN, 0}, {report, POLLIN, 0}};
    if (poll(watched, 3, 5) <= 0) continue;
    char chunk[65536];
    if ((watched[0].revents & POLLIN) != 0) {
      const ssize_t n = read(player, chunk, sizeof chunk);
      if (n <= 0) break;
      write(upstream, chunk, static_cast<std::size_t>(n));
    }
    if ((watched[1].revents & (POLLIN | POLLHUP)) != 0) {
      const ssize_t n = read(upstream, chunk, sizeof chunk);
      if (n <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(n));
      std::size_t at = 0;
      if (bodyOffset < 0) {
        const std::size_t header = pending.find("\r\n\r\n");
        if (header == std::string::npos) continue;
        at = header + 4;
        bodyOffset = 0;
      }
      const std::size_t bodyStart = at;
      for (; at + 188 <= pending.size(); at += 188) {
        const auto* p = reinterpret_cast<const unsigned char*>(pending.data() + at);
        const kv::TsReader fields{std::span<const std::uint8_t>{p, 188}};
        if (fields.pid() != 0 || !fields.unitStart()) continue;
        const int version = (p[10] >> 1) & 0x1F;
        if (version == patVersion) continue;
        patVersion = version;
        // The first service is the one before any zap; later versions belong to the zaps in order.
        for (Zap& zap : zaps) {
          if (zap.offset < 0) {
            zap.offset = bodyOffset + static_cast<long long>(at - bodyStart);
            break;
          }
        }
      }
      if (write(player, pending.data(), at) < 0) break;
      bodyOffset += static_cast<long long>(at - bodyStart);
      pending.erase(0, at);
    }
    if ((watched[2].revents & (POLLIN | POLLHUP)) != 0) {
      const ssize_t n = read(report, chunk, sizeof chunk);
      if (n <= 0) break;
      const double arrival = now();
      lines.append(chunk, static_cast<std::size_t>(n));
      std::size_t newline;
      while ((newline = lines.find('\n')) != std::string::npos) {
        const std::string line = lines.substr(0, newline);
        lines.erase(0, newline + 1);
        const std::size_t pos = line.find(" pos:");
        if (line.find("Parsed_showinfo") == std::string::npos || pos == std::string::npos) continue;
        const long long packet = std::atoll(line.c_str() + pos + 5);
        if (packet < 0) continue;
        for (Zap& zap : zaps) {
          if (zap.offset >= 0 && zap.picture < 0 && packet >= zap.offset) zap.picture = arrival;
        }
      }
    }
  }
  for (std::size_t i = 0; i < zaps.size(); ++i) {
    const Zap& zap = zaps[i];
    // A picture counts for its own zap only when it came before the next one.
    const bool inTime = zap.picture >= 0 && (i + 1 >= zaps.size() || zap.picture < zaps[i + 1].commanded);
    std::printf("zap %zu %s picture_ms %.1f\n", i + 1, zap.service.c_str(),
                inTime ? (zap.picture - zap.commanded) * 1000 : -1.0);
  }
  std::printf("done\n");
  std::fflush(stdout);
  close(player);
  close(upstream);
  kill(ffmpeg, SIGTERM);
  waitpid(ffmpeg, nullptr, 0);
  waitpid(program, nullptr, 0);
  return 0;
}
