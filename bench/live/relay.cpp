// The naive relay the live benchmark measures the program against: started by a super-server
// (the connection on fd 0 and fd 1) with the stand-in box's libboxdev.so preloaded, it sets the
// program's filters through the demux device, then reads the DVR device in blocking reads of
// 7 packets and writes each read at once to the client.
//
//   relay PMTPID PID...   the PMT's section filter (set and started, never read, as the program's
//                         would be while streaming) and one PES filter to the DVR per further PID
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "service/demux_entry.h"

namespace {

constexpr std::size_t kPacketSize = 188;
constexpr std::size_t kPacketsPerRead = 7;
constexpr std::size_t kMaxFilters = kv::kDemuxEntrySlots;

std::array<char, 4096> devicePath;

const char* rootedPath(const char* path) {
  const char* root = std::getenv("KALVINTER_ROOT");
  std::snprintf(devicePath.data(), devicePath.size(), "%s%s", root != nullptr ? root : "", path);
  return devicePath.data();
}

bool parsePid(const char* text, int& pid) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 0);
  if (end == text || *end != '\0' || value < 0 || value > 0x1FFF) return false;
  pid = static_cast<int>(value);
  return true;
}

// One filter on its own demux descriptor, started; the descriptor, or -1.
int setFilter(int pid, bool section) {
  const int fd = open(rootedPath("/dev/dvb/card0/demux1"), O_RDWR | O_NONBLOCK);
  if (fd < 0) return -1;
  int result = 0;
  if (section) {
    kv::DmxSectionFilterRecord record{};
    record.pid = static_cast<std::uint16_t>(pid);
    result = ioctl(fd, kv::kDmxSetSectionFilter, &record);
  } else {
    kv::DmxPesFilterRecord record{};
    record.pid = static_cast<std::uint16_t>(pid);
    record.input = kv::kDmxInputFrontend;
    record.output = kv::kDmxOutputTsTap;
    record.pesType = kv::kDmxPesOther;
    record.flags = kv::kDmxImmediateStart;
    result = ioctl(fd, kv::kDmxSetPesFilter, &record);
  }
  if (result == 0) result = ioctl(fd, kv::kDmxStart, 0);
  if (result != 0) {
    std::fprintf(stderr, "relay: filter on PID 0x%x: %s\n", pid, std::strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// The request line and whatever came with it, taken in one read: the relay serves one URL.
void answerRequest() {
  std::array<char, 4096> request;
  if (read(0, request.data(), request.size()) <= 0) std::exit(1);
  constexpr std::string_view answer = "HTTP/1.1 200 OK\r\nServer: relay\r\n\r\n";
  if (!writeAll(1, std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()))) std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc - 1 > static_cast<int>(kMaxFilters)) {
    std::fprintf(stderr, "usage: relay PMTPID PID...  (at most %zu PIDs)\n", kMaxFilters);
    return 2;
  }
  std::array<int, kMaxFilters> pids{};
  for (int i = 1; i < argc; ++i) {
    if (!parsePid(argv[i], pids[static_cast<std::size_t>(i - 1)])) {
      std::fprintf(stderr, "relay: not a PID: %s\n", argv[i]);
      return 2;
    }
  }
  // A client that goes away ends the relay through the failed write, with its line.
  signal(SIGPIPE, SIG_IGN);
  answerRequest();

  const int dvr = open(rootedPath("/dev/dvb/card0/dvr1"), O_RDONLY);
  if (dvr < 0) {
    std::fprintf(stderr, "relay: DVR device: %s\n", std::strerror(errno));
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    if (setFilter(pids[static_cast<std::size_t>(i - 1)], i == 1) < 0) return 1;
  }

  std::array<std::uint8_t, kPacketsPerRead * kPacketSize> packets;
  long long overflows = 0;
  for (;;) {
    const ssize_t n = read(dvr, packets.data(), packets.size());
    if (n < 0 && errno == EOVERFLOW) {
      ++overflows;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!writeAll(1, std::span(packets.data(), static_cast<std::size_t>(n)))) break;
  }
  std::fprintf(stderr, "relay: ended; DVR overflows %lld\n", overflows);
  return 0;
}
