// boxprobe: makes the program's device calls, one command per line on standard input, one
// answer line each on standard output. Run with libboxdev.so preloaded, it shows what the
// stand-in box delivers; tests drive it, and the benchmark uses it as the fast DVR reader.
//
//   open demux|dvr FLAGS          FLAGS: rdonly|rdwr|wronly, optionally ,nonblock  -> ok FD | fail ERRNO
//   ioctl FD REQUEST ARGUMENT     REQUEST: 41..45 (as the box's requests) or a raw number;
//                                 ARGUMENT: none | value N | null | bad
//                                 | sct PID FLAGS [TIMEOUT [FILTERHEX MASKHEX]]
//                                 | pes PID INPUT OUTPUT PESTYPE FLAGS           -> ok RESULT | fail ERRNO
//   read FD MAX                   -> data N HEX | fail ERRNO
//   tsread FD MAX                 -> ts N ALIGNED PID,PID,... | fail ERRNO
//   select FD MILLISECONDS        -> ready | timeout
//   nonblock FD | getfl FD        -> ok [FLAGS]
//   drain FD                      -> drained BYTES END (END: eagain, eof or errno)
//   watch FD SECONDS [READSIZE]   -> watch bytes=.. packets=.. ccErrors=.. overflows=.. misaligned=..
//                                    partial=.. seconds=.. mbps=.. (partial: reads that were not whole packets)
//   closeinread ROUNDS FLAGS      -> closed ROUNDS | fail ERRNO (each round opens the DVR with FLAGS and
//                                    reads it until a timer's signal handler closes it, as the program's does)
//   close FD | sleep MS | quit
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "psi/ts_reader.h"

namespace {

constexpr std::size_t kPacketSize = 188;
constexpr std::size_t kPidCount = 0x2000;
constexpr std::size_t kMaxRead = 1 << 20;

std::array<std::uint8_t, kMaxRead> readBuffer;
std::array<char, 2 * kMaxRead + 64> answer;

struct Words {
  std::array<const char*, 12> word{};
  int count = 0;
};

Words split(char* line) {
  Words words;
  char* save = nullptr;
  for (char* token = strtok_r(line, " \t\r\n", &save); token && words.count < 12; token = strtok_r(nullptr, " \t\r\n", &save))
    words.word[static_cast<std::size_t>(words.count++)] = token;
  return words;
}

long number(const char* text) { return text ? std::strtol(text, nullptr, 0) : 0; }

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::vprintf(format, arguments);
  va_end(arguments);
  std::fflush(stdout);
}

double seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::array<char, 4096> devicePath(const char* name) {
  std::array<char, 4096> path{};
  const char* root = std::getenv("KALVINTER_ROOT");
  std::snprintf(path.data(), path.size(), "%s/dev/dvb/card0/%s", root ? root : "", name);
  return path;
}

int openFlags(std::string_view text) {
  int flags = text.starts_with("rdwr") ? O_RDWR : text.starts_with("wronly") ? O_WRONLY : O_RDONLY;
  if (text.find("nonblock") != std::string_view::npos) flags |= O_NONBLOCK;
  return flags;
}

void putNative16(std::uint8_t* at, std::uint16_t value) { std::memcpy(at, &value, sizeof value); }
void putNative32(std::uint8_t* at, std::uint32_t value) { std::memcpy(at, &value, sizeof value); }

void putHex(std::uint8_t* out, std::size_t size, const char* hex) {
  for (std::size_t i = 0; i < size && hex && hex[2 * i] && hex[2 * i + 1]; ++i) {
    char pair[3] = {hex[2 * i], hex[2 * i + 1], '\0'};
    out[i] = static_cast<std::uint8_t>(std::strtoul(pair, nullptr, 16));
  }
}

unsigned long requestCode(const char* text) {
  long value = number(text);
  if (value >= 41 && value <= 45) return _IOC(_IOC_WRITE, 'o', static_cast<unsigned long>(value), sizeof(int));
  return static_cast<unsigned long>(std::strtoul(text, nullptr, 0));
}

void runIoctl(const Words& w) {
  int fd = static_cast<int>(number(w.word[1]));
  unsigned long request = requestCode(w.word[2]);
  std::string_view kind = w.word[3] ? w.word[3] : "none";
  std::array<std::uint8_t, 44> section{};
  std::array<std::uint8_t, 20> pes{};
  int result = -1;
  if (kind == "none") {
    result = ioctl(fd, request, 0);
  } else if (kind == "value") {
    result = ioctl(fd, request, static_cast<int>(number(w.word[4])));
  } else if (kind == "null") {
    result = ioctl(fd, request, nullptr);
  } else if (kind == "bad") {
    result = ioctl(fd, request, reinterpret_cast<void*>(16));
  } else if (kind == "sct") {
    putNative16(&section[0], static_cast<std::uint16_t>(number(w.word[4])));
    putHex(&section[2], 16, w.word[7]);
    putHex(&section[18], 16, w.word[8]);
    putNative32(&section[36], static_cast<std::uint32_t>(number(w.word[6])));
    putNative32(&section[40], static_cast<std::uint32_t>(number(w.word[5])));
    result = ioctl(fd, request, section.data());
  } else if (kind == "pes") {
    putNative16(&pes[0], static_cast<std::uint16_t>(number(w.word[4])));
    putNative32(&pes[4], static_cast<std::uint32_t>(number(w.word[5])));
    putNative32(&pes[8], static_cast<std::uint32_t>(number(w.word[6])));
    putNative32(&pes[12], static_cast<std::uint32_t>(number(w.word[7])));
    putNative32(&pes[16], static_cast<std::uint32_t>(number(w.word[8])));
    result = ioctl(fd, request, pes.data());
  } else {
    say("fail %d\n", EINVAL);
    return;
  }
  if (result < 0)
    say("fail %d\n", errno);
  else
    say("ok %d\n", result);
}

std::size_t readSize(const char* text) {
  long value = number(text);
  return value <= 0 || static_cast<std::size_t>(value) > kMaxRead ? kMaxRead : static_cast<std::size_t>(value);
}

void runRead(const Words& w, bool asTs) {
  int fd = static_cast<int>(number(w.word[1]));
  ssize_t n = read(fd, readBuffer.data(), readSize(w.word[2]));
  if (n < 0) {
    say("fail %d\n", errno);
    return;
  }
  std::size_t length = 0;
  if (!asTs) {
    length = static_cast<std::size_t>(std::snprintf(answer.data(), answer.size(), "data %zd ", n));
    for (ssize_t i = 0; i < n; ++i)
      length += static_cast<std::size_t>(std::snprintf(answer.data() + length, answer.size() - length, "%02x", readBuffer[static_cast<std::size_t>(i)]));
    say("%s\n", answer.data());
    return;
  }
  bool aligned = n % static_cast<ssize_t>(kPacketSize) == 0;
  std::array<bool, kPidCount> seen{};
  length = static_cast<std::size_t>(std::snprintf(answer.data(), answer.size(), "ts %zd ", n));
  for (std::size_t at = 0; at + kPacketSize <= static_cast<std::size_t>(n); at += kPacketSize) {
    const kv::TsReader fields{std::span<const std::uint8_t>{readBuffer}.subspan(at, kPacketSize)};
    if (!fields.synced()) aligned = false;
    seen[fields.pid()] = true;
  }
  length += static_cast<std::size_t>(std::snprintf(answer.data() + length, answer.size() - length, "%d ", aligned ? 1 : 0));
  bool first = true;
  for (std::size_t pid = 0; pid < kPidCount; ++pid)
    if (seen[pid]) {
      length += static_cast<std::size_t>(std::snprintf(answer.data() + length, answer.size() - length, "%s%zu", first ? "" : ",", pid));
      first = false;
    }
  say("%s\n", answer.data());
}

void runSelect(const Words& w) {
  int fd = static_cast<int>(number(w.word[1]));
  long milliseconds = number(w.word[2]);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(fd, &readable);
  timeval wait{milliseconds / 1000, (milliseconds % 1000) * 1000};
  int n = select(fd + 1, &readable, nullptr, nullptr, &wait);
  if (n < 0)
    say("fail %d\n", errno);
  else
    say("%s\n", n > 0 ? "ready" : "timeout");
}

void runDrain(const Words& w) {
  int fd = static_cast<int>(number(w.word[1]));
  std::size_t total = 0;
  for (;;) {
    ssize_t n = read(fd, readBuffer.data(), 94000);
    if (n > 0) {
      total += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) say("drained %zu eof\n", total);
    else if (errno == EAGAIN) say("drained %zu eagain\n", total);
    else say("drained %zu %d\n", total, errno);
    return;
  }
}

// Reads the DVR as fast as it delivers and checks every PID's continuity counters; a gap
// right after an EOVERFLOW is expected and not counted.
void runWatch(const Words& w) {
  int fd = static_cast<int>(number(w.word[1]));
  double duration = std::strtod(w.word[2] ? w.word[2] : "1", nullptr);
  std::size_t chunk = w.word[3] ? readSize(w.word[3]) : 94000;
  std::array<std::int8_t, kPidCount> lastCounter;
  lastCounter.fill(-1);
  std::uint64_t bytes = 0, packets = 0, ccErrors = 0, overflows = 0, misaligned = 0, partial = 0;
  std::size_t carry = 0;
  double start = seconds();
  double end = start + duration;
  for (double now = start; now < end; now = seconds()) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    timeval wait{0, 100000};
    if (select(fd + 1, &readable, nullptr, nullptr, &wait) <= 0) continue;
    ssize_t n = read(fd, readBuffer.data() + carry, chunk);
    if (n < 0) {
      if (errno == EOVERFLOW) {
        ++overflows;
        lastCounter.fill(-1);
        carry = 0;
      }
      continue;
    }
    if (n == 0) break;
    if (n % static_cast<ssize_t>(kPacketSize) != 0) ++partial;
    bytes += static_cast<std::uint64_t>(n);
    std::size_t have = carry + static_cast<std::size_t>(n);
    std::size_t at = 0;
    for (; at + kPacketSize <= have; at += kPacketSize) {
      const kv::TsReader fields{std::span<const std::uint8_t>{readBuffer}.subspan(at, kPacketSize)};
      if (!fields.synced()) {
        ++misaligned;
        continue;
      }
      ++packets;
      std::size_t pid = fields.pid();
      if (pid == 0x1FFF) continue;
      int counter = fields.continuityCounter();
      bool payload = fields.hasPayload();
      int last = lastCounter[pid];
      if (last >= 0 && counter != (payload ? (last + 1) & 0x0F : last)) ++ccErrors;
      lastCounter[pid] = static_cast<std::int8_t>(counter);
    }
    carry = have - at;
    if (carry > 0) std::memmove(readBuffer.data(), readBuffer.data() + at, carry);
  }
  double elapsed = seconds() - start;
  say("watch bytes=%llu packets=%llu ccErrors=%llu overflows=%llu misaligned=%llu partial=%llu seconds=%.3f mbps=%.1f\n",
      static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(packets),
      static_cast<unsigned long long>(ccErrors), static_cast<unsigned long long>(overflows),
      static_cast<unsigned long long>(misaligned), static_cast<unsigned long long>(partial), elapsed,
      static_cast<double>(bytes) * 8 / elapsed / 1e6);
}

// The descriptor the timer's handler closes, and whether it has.
volatile sig_atomic_t descriptorToClose = -1;
volatile sig_atomic_t closedBySignal = 0;

void closeOnSignal(int) {
  const int savedErrno = errno;
  close(descriptorToClose);
  closedBySignal = 1;
  errno = savedErrno;
}

// The program's signal handler closes its devices wherever the main path is, a DVR read
// included; the timer's delay moves from round to round to land in every part of a read.
void runCloseInRead(const Words& w, const char* dvrPath) {
  const long rounds = number(w.word[1]);
  struct sigaction action{};
  action.sa_handler = closeOnSignal;
  sigaction(SIGALRM, &action, nullptr);
  for (long round = 0; round < rounds; ++round) {
    const int fd = open(dvrPath, openFlags(w.word[2] ? w.word[2] : "rdonly"));
    if (fd < 0) {
      say("fail %d\n", errno);
      return;
    }
    descriptorToClose = fd;
    closedBySignal = 0;
    itimerval timer{{0, 0}, {0, 20 + round * 37 % 700}};
    setitimer(ITIMER_REAL, &timer, nullptr);
    while (closedBySignal == 0) {
      if (read(fd, readBuffer.data(), 94000) < 0 && errno == EBADF) break;
    }
  }
  signal(SIGALRM, SIG_DFL);
  say("closed %ld\n", rounds);
}

}  // namespace

int main() {
  std::array<char, 4096> line{};
  while (std::fgets(line.data(), static_cast<int>(line.size()), stdin) != nullptr) {
    Words w = split(line.data());
    if (w.count == 0) continue;
    std::string_view command = w.word[0];
    if (command == "quit") break;
    if (command == "open" && w.count >= 2) {
      int fd = open(devicePath(std::string_view(w.word[1]) == "dvr" ? "dvr1" : "demux1").data(),
                    openFlags(w.word[2] ? w.word[2] : "rdonly"));
      if (fd < 0) say("fail %d\n", errno);
      else say("ok %d\n", fd);
    } else if (command == "ioctl" && w.count >= 3) {
      runIoctl(w);
    } else if (command == "read" && w.count >= 2) {
      runRead(w, false);
    } else if (command == "tsread" && w.count >= 2) {
      runRead(w, true);
    } else if (command == "select" && w.count >= 3) {
      runSelect(w);
    } else if (command == "nonblock" && w.count >= 2) {
      say(fcntl(static_cast<int>(number(w.word[1])), F_SETFL, O_NONBLOCK) == 0 ? "ok\n" : "fail\n");
    } else if (command == "getfl" && w.count >= 2) {
      say("ok %d\n", fcntl(static_cast<int>(number(w.word[1])), F_GETFL));
    } else if (command == "drain" && w.count >= 2) {
      runDrain(w);
    } else if (command == "watch" && w.count >= 3) {
      runWatch(w);
    } else if (command == "closeinread" && w.count >= 3) {
      runCloseInRead(w, devicePath("dvr1").data());
    } else if (command == "close" && w.count >= 2) {
      if (close(static_cast<int>(number(w.word[1]))) == 0) say("ok\n");
      else say("fail %d\n", errno);
    } else if (command == "sleep" && w.count >= 2) {
      usleep(static_cast<useconds_t>(number(w.word[1]) * 1000));
      say("ok\n");
    } else {
      say("fail %d\n", EINVAL);
    }
  }
  return 0;
}
