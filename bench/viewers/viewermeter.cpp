// viewermeter: the client side of the viewers' benchmark. It starts VIEWERS servers one after the
// other the way an inetd-style super-server does (a loopback TCP connection on fd 0 and fd 1),
// asks each for "/", reads every stream as fast as it comes and measures the first server, which
// serves them all, over a window.
//
//   viewermeter --viewers N [--warmup SECONDS] [--seconds SECONDS] [--env NAME=VALUE]...
//               [--preload-maps NAME,NAME...] -- SERVER ARGS...
//
// Output on standard output, one line:
//   result viewers=N seconds=S bytes=B (to the first viewer, in the window) allBytes=A (to all)
//   cpu=C (the first server's processor seconds in the window) hwmKb=K (its peak resident size)
//   preloadKb=P (the resident pages of the mappings named by --preload-maps: the stand-in's
//   interposer and the libraries only it needs, which the box does not have)
//   misaligned=M (streams whose bytes after the answer were not whole packets) status=X
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Viewer {
  pid_t pid = -1;
  int fd = -1;
  std::uint64_t bytes = 0;
  bool headerDone = false;
  std::string header;
  std::uint64_t bodyBytes = 0;
  bool misaligned = false;
  std::uint8_t firstOfPacket = 0x47;
};

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The processor time a process has used, in seconds, from the scheduler's nanosecond count
// (utime and stime tick in hundredths, too coarse for a process this light).
double cpuSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/schedstat");
  double nanoseconds = 0;
  file >> nanoseconds;
  return nanoseconds / 1e9;
}

// The resident kB of the mappings whose path contains one of the comma-separated names.
long residentKbOf(pid_t pid, const std::string& names) {
  std::vector<std::string> wanted;
  for (std::size_t start = 0; start < names.size();) {
    const std::size_t end = std::min(names.find(',', start), names.size());
    if (end > start) wanted.push_back(names.substr(start, end - start));
    start = end + 1;
  }
  std::ifstream file("/proc/" + std::to_string(pid) + "/smaps");
  long total = 0;
  bool counted = false;
  for (std::string line; std::getline(file, line);) {
    // A mapping starts with its address range ("7f12-7f34 r-xp ... /path"); its fields follow.
    const std::size_t space = line.find(' ');
    if (space != std::string::npos && line.find('-') < space && std::isxdigit(static_cast<unsigned char>(line[0]))) {
      counted = std::any_of(wanted.begin(), wanted.end(), [&](const std::string& name) { return line.find(name) != std::string::npos; });
    } else if (counted && line.rfind("Rss:", 0) == 0) {
      total += std::atol(line.c_str() + 4);
    }
  }
  return total;
}

long statusKb(pid_t pid, const char* key) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(file, line);) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

Viewer startServer(char** server, const std::vector<char*>& environment) {
  Viewer viewer;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  viewer.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  connect(viewer.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener);
  viewer.pid = fork();
  if (viewer.pid == 0) {
    dup2(connection, 0);
    dup2(connection, 1);
    for (char* entry : environment) putenv(entry);
    execv(server[0], server);
    _exit(127);
  }
  close(connection);
  const char request[] = "GET / HTTP/1.1\r\n\r\n";
  if (write(viewer.fd, request, sizeof request - 1) < 0) std::perror("request");
  return viewer;
}

// Reads what is there; false once the server closed.
bool readSome(Viewer& viewer) {
  std::array<std::uint8_t, 65536> buffer{};
  const ssize_t got = read(viewer.fd, buffer.data(), buffer.size());
  if (got <= 0) return false;
  viewer.bytes += static_cast<std::uint64_t>(got);
  std::size_t at = 0;
  while (!viewer.headerDone && at < static_cast<std::size_t>(got)) {
    viewer.header += static_cast<char>(buffer[at++]);
    viewer.headerDone = viewer.header.ends_with("\r\n\r\n");
  }
  for (; at < static_cast<std::size_t>(got); ++at, ++viewer.bodyBytes) {
    if (viewer.bodyBytes % 188 == 0 && buffer[at] != 0x47) viewer.misaligned = true;
  }
  return true;
}

void readFor(std::vector<Viewer>& viewers, double seconds) {
  const double end = now() + seconds;
  std::vector<pollfd> watched(viewers.size());
  while (now() < end) {
    for (std::size_t i = 0; i < viewers.size(); ++i) watched[i] = {viewers[i].fd, POLLIN, 0};
    if (poll(watched.data(), watched.size(), 50) <= 0) continue;
    for (std::size_t i = 0; i < viewers.size(); ++i) {
      if ((watched[i].revents & (POLLIN | POLLHUP)) != 0 && viewers[i].fd >= 0 && !readSome(viewers[i])) {
        close(viewers[i].fd);
        viewers[i].fd = -1;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int count = 1;
  double warmup = 2;
  double seconds = 10;
  std::vector<char*> environment;
  std::string preloadMaps;
  char** server = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--") {
      server = argv + i + 1;
      break;
    }
    if (i + 1 >= argc) return 2;
    if (option == "--viewers") count = std::atoi(argv[++i]);
    else if (option == "--warmup") warmup = std::atof(argv[++i]);
    else if (option == "--seconds") seconds = std::atof(argv[++i]);
    else if (option == "--env") environment.push_back(argv[++i]);
    else if (option == "--preload-maps") preloadMaps = argv[++i];
    else return 2;
  }
  if (server == nullptr || server[0] == nullptr || count < 1) {
    std::fprintf(stderr, "usage: viewermeter --viewers N [--warmup S] [--seconds S] [--env N=V]... -- SERVER ARGS...\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::vector<Viewer> viewers;
  viewers.push_back(startServer(server, environment));
  readFor(viewers, 1.0);
  for (int i = 1; i < count; ++i) {
    viewers.push_back(startServer(server, environment));
    readFor(viewers, 0.2);
  }
  readFor(viewers, warmup);
  const pid_t runner = viewers[0].pid;
  const double cpuBefore = cpuSeconds(runner);
  std::uint64_t firstBefore = viewers[0].bytes;
  std::uint64_t allBefore = 0;
  for (const Viewer& viewer : viewers) allBefore += viewer.bytes;
  const double begin = now();
  readFor(viewers, seconds);
  const double elapsed = now() - begin;
  const double cpu = cpuSeconds(runner) - cpuBefore;
  std::uint64_t all = 0;
  int misaligned = 0;
  for (const Viewer& viewer : viewers) {
    all += viewer.bytes;
    misaligned += viewer.misaligned ? 1 : 0;
  }
  const long hwm = statusKb(runner, "VmHWM:");
  const long preloadKb = residentKbOf(runner, preloadMaps);
  for (Viewer& viewer : viewers) {
    if (viewer.fd >= 0) close(viewer.fd);
  }
  int status = -1;
  int exitStatus = -1;
  for (Viewer& viewer : viewers) {
    int st = 0;
    waitpid(viewer.pid, &st, 0);
    if (viewer.pid == runner) status = st;
  }
  exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("result viewers=%d seconds=%.3f bytes=%llu allBytes=%llu cpu=%.4f hwmKb=%ld preloadKb=%ld misaligned=%d status=%d\n",
              count, elapsed, static_cast<unsigned long long>(viewers[0].bytes - firstBefore),
              static_cast<unsigned long long>(all - allBefore), cpu, hwm, preloadKb, misaligned, exitStatus);
  return 0;
}
