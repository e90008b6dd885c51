// livemeter: the client side of the live benchmark. It starts one server the way an inetd-style
// super-server does (a loopback TCP connection on fd 0 and fd 1), asks for a URL, reads the
// stream as fast as it comes, checks it packet by packet and measures the server over a window.
//
//   livemeter [--url PATH] [--warmup SECONDS] [--seconds SECONDS] [--env NAME=VALUE]...
//             [--preload-maps NAME,NAME...] -- SERVER ARGS...
//
// After the warm-up the window opens; at its end the server's memory is read, the connection
// closed and the server awaited. Output, on standard output:
//   pmt VERSION PID TIME     for every new PAT version in the stream: the wall-clock time
//                            (seconds.microseconds) at which the first packet on the PMT PID that
//                            PAT names arrived after it
//   result key=value ...     bytes, seconds and mbps of the window; cpu (the server's processor
//                            seconds in the window, from its CPU clock), user and system ticks;
//                            voluntary and involuntary context switches in the window; packets,
//                            ccErrors, duplicates and misaligned of the whole stream; hwmKb, rssKb,
//                            anonKb, fileKb and preloadKb (the resident pages of the mappings whose
//                            path contains one of the --preload-maps names: the stand-in box's
//                            interposer and the libraries only it needs) at the window's end;
//                            status (exit status, 128 + signal, or -1)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "psi/ts_reader.h"

namespace {

constexpr std::size_t kPacketSize = 188;
constexpr std::size_t kPidCount = 0x2000;

struct Options {
  const char* url = "/";
  double warmup = 2;
  double seconds = 10;
  std::vector<char*> environment;
  const char* preloadMaps = "";
  char** server = nullptr;
};

// What the stream has shown so far.
struct StreamCheck {
  bool headerDone = false;
  std::array<char, 4> headerTail{};
  std::array<std::uint8_t, kPacketSize> partial{};
  std::size_t partialLength = 0;
  std::array<std::int8_t, kPidCount> lastCounter{};
  long long packets = 0;
  long long ccErrors = 0;
  long long duplicates = 0;
  long long misaligned = 0;
  int patVersion = -1;
  int awaitedPmtPid = -1;
};

// The server as the window sees it.
struct ServerSample {
  double monotonic = 0;
  long long bytes = 0;
  double cpu = 0;
  long long userTicks = 0;
  long long systemTicks = 0;
  long long voluntary = 0;
  long long involuntary = 0;
};

double monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (option == "--") {
      if (i + 1 >= argc) return false;
      options.server = argv + i + 1;
      return true;
    }
    if (i + 1 >= argc) return false;
    char* value = argv[++i];
    if (option == "--url") {
      options.url = value;
    } else if (option == "--warmup") {
      options.warmup = std::strtod(value, nullptr);
    } else if (option == "--seconds") {
      options.seconds = std::strtod(value, nullptr);
    } else if (option == "--env") {
      options.environment.push_back(value);
    } else if (option == "--preload-maps") {
      options.preloadMaps = value;
    } else {
      return false;
    }
  }
  return false;
}

// The server with the accepted end of a loopback connection on fd 0 and fd 1; the client's
// end, or -1.
int startServer(const Options& options, pid_t& child) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("livemeter: listen");
    return -1;
  }
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("livemeter: connect");
    return -1;
  }
  const int accepted = accept(listener, nullptr, nullptr);
  close(listener);
  if (accepted < 0) {
    std::perror("livemeter: accept");
    return -1;
  }
  child = fork();
  if (child < 0) {
    std::perror("livemeter: fork");
    return -1;
  }
  if (child == 0) {
    dup2(accepted, 0);
    dup2(accepted, 1);
    for (char* setting : options.environment) putenv(setting);
    signal(SIGPIPE, SIG_DFL);
    execv(options.server[0], options.server);
    std::perror("livemeter: exec");
    _exit(127);
  }
  close(accepted);
  return client;
}

// A packet: continuity of its PID, and the zap marks (a new PAT version, then its PMT).
void checkPacket(StreamCheck& check, const std::uint8_t* p, const timeval& arrival) {
  ++check.packets;
  const kv::TsReader fields{std::span<const std::uint8_t>{p, 188}};
  if (!fields.synced()) {
    ++check.misaligned;
    return;
  }
  const int pid = fields.pid();
  const int counter = fields.continuityCounter();
  const bool payload = fields.hasPayload();
  const bool discontinuity = fields.discontinuity();
  std::int8_t& last = check.lastCounter[static_cast<std::size_t>(pid)];
  if (last >= 0 && !discontinuity && pid != 0x1FFF) {
    const int expected = payload ? (last + 1) & 0x0F : last;
    if (counter != expected) {
      if (payload && counter == last)
        ++check.duplicates;
      else
        ++check.ccErrors;
    }
  }
  last = static_cast<std::int8_t>(counter);

  const std::size_t sectionStart = fields.payloadOffset() + 1 + (fields.payloadOffset() < 188 ? p[fields.payloadOffset()] : 0);
  if (pid == 0 && fields.unitStart() && sectionStart + 12 <= 188) {
    const std::uint8_t* section = p + sectionStart;
    const int version = (section[5] >> 1) & 0x1F;
    if (version != check.patVersion) {
      check.patVersion = version;
      check.awaitedPmtPid = ((section[10] & 0x1F) << 8) | section[11];
    }
  } else if (pid == check.awaitedPmtPid) {
    std::printf("pmt %d %d %ld.%06ld\n", check.patVersion, pid, static_cast<long>(arrival.tv_sec),
                static_cast<long>(arrival.tv_usec));
    std::fflush(stdout);
    check.awaitedPmtPid = -1;
  }
}

void takeBytes(StreamCheck& check, std::span<const std::uint8_t> bytes, const timeval& arrival) {
  while (!check.headerDone && !bytes.empty()) {
    // The answer ends with an empty line; the stream follows it.
    std::memmove(check.headerTail.data(), check.headerTail.data() + 1, 3);
    check.headerTail[3] = static_cast<char>(bytes[0]);
    bytes = bytes.subspan(1);
    check.headerDone = std::string_view(check.headerTail.data(), 4) == "\r\n\r\n";
  }
  if (check.partialLength > 0) {
    const std::size_t take = std::min(kPacketSize - check.partialLength, bytes.size());
    std::memcpy(check.partial.data() + check.partialLength, bytes.data(), take);
    check.partialLength += take;
    bytes = bytes.subspan(take);
    if (check.partialLength < kPacketSize) return;
    checkPacket(check, check.partial.data(), arrival);
    check.partialLength = 0;
  }
  while (bytes.size() >= kPacketSize) {
    checkPacket(check, bytes.data(), arrival);
    bytes = bytes.subspan(kPacketSize);
  }
  std::memcpy(check.partial.data(), bytes.data(), bytes.size());
  check.partialLength = bytes.size();
}

// The value after `key` in a /proc file of "key value" lines, or 0.
long long procValue(pid_t pid, const char* file, const char* key) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), file);
  FILE* in = std::fopen(path, "r");
  if (in == nullptr) return 0;
  std::array<char, 512> line;
  long long value = 0;
  const std::size_t keyLength = std::strlen(key);
  while (std::fgets(line.data(), line.size(), in) != nullptr) {
    if (std::strncmp(line.data(), key, keyLength) == 0) {
      value = std::strtoll(line.data() + keyLength, nullptr, 10);
      break;
    }
  }
  std::fclose(in);
  return value;
}

bool mapsOneOf(std::string_view mapping, std::string_view names) {
  while (!names.empty()) {
    const std::size_t comma = names.find(',');
    const std::string_view name = names.substr(0, comma);
    if (!name.empty() && mapping.find(name) != std::string_view::npos) return true;
    names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
  }
  return false;
}

// The resident kB of the mappings whose path contains one of the comma-separated `names`.
long long mappedRss(pid_t pid, std::string_view names) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/smaps", static_cast<int>(pid));
  FILE* in = std::fopen(path, "r");
  if (in == nullptr) return 0;
  std::array<char, 1024> line;
  bool inside = false;
  long long total = 0;
  while (std::fgets(line.data(), line.size(), in) != nullptr) {
    const std::string_view text = line.data();
    // A mapping's first line starts with its address range in hexadecimal.
    const std::size_t dash = text.find('-');
    if (dash != std::string_view::npos && dash > 0 && text.find_first_not_of("0123456789abcdef") == dash)
      inside = mapsOneOf(text, names);
    else if (inside && text.starts_with("Rss:"))
      total += std::strtoll(line.data() + 4, nullptr, 10);
  }
  std::fclose(in);
  return total;
}

ServerSample sampleServer(pid_t pid, long long bytes) {
  ServerSample sample;
  sample.monotonic = monotonicSeconds();
  sample.bytes = bytes;
  clockid_t clock{};
  timespec cpu{};
  if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &cpu) == 0)
    sample.cpu = static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) / 1e9;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  if (FILE* in = std::fopen(path, "r")) {
    std::array<char, 1024> line{};
    if (std::fgets(line.data(), line.size(), in) != nullptr) {
      // Fields 14 and 15, counted after the command name's closing parenthesis (field 2).
      const char* after = std::strrchr(line.data(), ')');
      long long utime = 0;
      long long stime = 0;
      if (after != nullptr && std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &utime, &stime) == 2) {
        sample.userTicks = utime;
        sample.systemTicks = stime;
      }
    }
    std::fclose(in);
  }
  sample.voluntary = procValue(pid, "status", "voluntary_ctxt_switches:");
  sample.involuntary = procValue(pid, "status", "nonvoluntary_ctxt_switches:");
  return sample;
}

int awaitExit(pid_t pid, double seconds) {
  const double deadline = monotonicSeconds() + seconds;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return -1;
    if (monotonicSeconds() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(10000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: livemeter [--url PATH] [--warmup S] [--seconds S] [--env NAME=VALUE]... "
                         "[--preload-maps NAME,NAME...] -- SERVER ARGS...\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  pid_t server = -1;
  const int client = startServer(options, server);
  if (client < 0) return 1;
  char request[1200];
  const int requestLength = std::snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: box\r\n\r\n", options.url);
  if (requestLength <= 0 || static_cast<std::size_t>(requestLength) >= sizeof request ||
      send(client, request, static_cast<std::size_t>(requestLength), 0) != requestLength) {
    std::fprintf(stderr, "livemeter: request not sent\n");
    return 1;
  }

  static StreamCheck check;
  check.lastCounter.fill(-1);
  static std::array<std::uint8_t, 1 << 20> buffer;
  long long bytes = 0;
  bool ended = false;
  const double begin = monotonicSeconds();
  const double windowStart = begin + options.warmup;
  const double windowEnd = windowStart + options.seconds;
  ServerSample first;
  bool windowOpen = false;
  while (!ended) {
    const double now = monotonicSeconds();
    if (!windowOpen && now >= windowStart) {
      first = sampleServer(server, bytes);
      windowOpen = true;
    }
    if (now >= windowEnd) break;
    pollfd readable{client, POLLIN, 0};
    const double until = windowOpen ? windowEnd : windowStart;
    if (poll(&readable, 1, static_cast<int>((until - now) * 1000) + 1) <= 0) continue;
    const ssize_t n = recv(client, buffer.data(), buffer.size(), 0);
    timeval arrival{};
    gettimeofday(&arrival, nullptr);
    if (n <= 0) {
      ended = true;
      break;
    }
    bytes += n;
    takeBytes(check, std::span(buffer.data(), static_cast<std::size_t>(n)), arrival);
  }
  const ServerSample last = sampleServer(server, bytes);
  const long long hwm = procValue(server, "status", "VmHWM:");
  const long long rss = procValue(server, "status", "VmRSS:");
  const long long anon = procValue(server, "status", "RssAnon:");
  const long long file = procValue(server, "status", "RssFile:");
  const long long preload = mappedRss(server, options.preloadMaps);
  close(client);
  const int status = awaitExit(server, 10);
  if (!windowOpen) first = last;

  const double seconds = last.monotonic - first.monotonic;
  const long long windowBytes = last.bytes - first.bytes;
  std::printf("result bytes=%lld seconds=%.3f mbps=%.2f cpu=%.6f userTicks=%lld systemTicks=%lld voluntary=%lld "
              "involuntary=%lld packets=%lld ccErrors=%lld duplicates=%lld misaligned=%lld hwmKb=%lld rssKb=%lld "
              "anonKb=%lld fileKb=%lld preloadKb=%lld ended=%d status=%d\n",
              windowBytes, seconds, seconds > 0 ? static_cast<double>(windowBytes) * 8 / seconds / 1e6 : 0.0,
              last.cpu - first.cpu, last.userTicks - first.userTicks, last.systemTicks - first.systemTicks,
              last.voluntary - first.voluntary, last.involuntary - first.involuntary, check.packets, check.ccErrors,
              check.duplicates, check.misaligned, hwm, rss, anon, file, preload, ended ? 1 : 0, status);
  return 0;
}
