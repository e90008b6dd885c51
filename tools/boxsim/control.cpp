#include "control.h"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ca_daemon.h"
#include "demux.h"
#include "event_loop.h"
#include "json_line.h"
#include "player.h"
#include "request_log.h"
#include "stream_file.h"
#include "unix_socket.h"

namespace boxsim {

namespace {

constexpr std::size_t kMaxClients = 8;
constexpr std::size_t kLineCapacity = 16384;

struct Client {
  int fd = -1;
  std::array<char, kLineCapacity> pending{};
  std::size_t pendingLength = 0;
  bool discarding = false;
};

std::array<char, 108> socketPath{};
int listenFd = -1;
std::array<Client, kMaxClients> clients;
JsonLine answer;
std::uint64_t autozapIntervalNs = 0;
std::uint64_t nextAutozapNs = 0;

std::uint64_t monotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

void closeClient(std::size_t index) {
  unwatchFd(clients[index].fd);
  close(clients[index].fd);
  clients[index] = Client{};
}

void reply(std::size_t index, const char* text, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = send(clients[index].fd, text + done, length - done, MSG_NOSIGNAL);
    if (n <= 0) {
      closeClient(index);
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

void replyError(std::size_t index, const char* reason) {
  std::array<char, 512> text{};
  int n = std::snprintf(text.data(), text.size(), "error %s\n", reason);
  reply(index, text.data(), static_cast<std::size_t>(std::min<int>(n, static_cast<int>(text.size()) - 1)));
}

// Sends "ok <object>" for the object built in `answer`.
void replyObject(std::size_t index) {
  jsonEnd(answer);
  reply(index, "ok ", 3);
  if (clients[index].fd >= 0) reply(index, answer.text.data(), answer.length);
}

void appendServices(JsonLine& line) {
  jsonArrayBegin(line, "services");
  std::span<const Service> services = streamServices();
  for (std::size_t i = 0; i < services.size(); ++i) {
    jsonObjectBegin(line, nullptr);
    jsonInt(line, "programNumber", services[i].programNumber);
    jsonInt(line, "pmtPid", services[i].pmtPid);
    jsonString(line, "name", services[i].name.data());
    jsonBool(line, "current", i == currentService());
    jsonHex(line, "pmt", std::span<const std::uint8_t>(services[i].pmtSection.data(), services[i].pmtLength));
    jsonObjectEnd(line);
  }
  jsonArrayEnd(line);
}

// Hex digits, blanks and colons between them allowed; false for anything else or too much.
bool parseHex(std::string_view text, std::span<std::uint8_t> bytes, std::size_t& length) {
  length = 0;
  int high = -1;
  for (char c : text) {
    int nibble = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (nibble < 0) {
      if (c == ' ' || c == ':') continue;
      return false;
    }
    if (high < 0) {
      high = nibble;
    } else {
      if (length == bytes.size()) return false;
      bytes[length++] = static_cast<std::uint8_t>(high << 4 | nibble);
      high = -1;
    }
  }
  return high < 0;
}

bool parseOnOff(std::string_view text, bool& on) {
  if (text == "on") on = true;
  else if (text == "off") on = false;
  else return false;
  return true;
}

void runZap(std::size_t index, std::string_view argument) {
  int target = -1;
  if (argument == "next") {
    target = static_cast<int>(nextService());
  } else {
    std::array<char, 128> name{};
    std::size_t n = std::min(argument.size(), name.size() - 1);
    std::memcpy(name.data(), argument.data(), n);
    target = findService(name.data());
  }
  if (target < 0 || !zapTo(static_cast<std::size_t>(target))) {
    replyError(index, "no such service with a PMT");
    return;
  }
  jsonBegin(answer);
  const Service& service = streamServices()[static_cast<std::size_t>(target)];
  jsonInt(answer, "programNumber", service.programNumber);
  jsonString(answer, "name", service.name.data());
  replyObject(index);
}

void runCommand(std::size_t index, std::string_view line) {
  std::size_t space = line.find(' ');
  std::string_view command = line.substr(0, space);
  std::string_view argument = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  std::uint64_t now = monotonicNs();

  JsonLine& record = logScratch();
  logRecordBegin(record, "control");
  std::array<char, 256> shown{};
  std::memcpy(shown.data(), line.data(), std::min(line.size(), shown.size() - 1));
  jsonString(record, "command", shown.data());
  logRecordWrite(record);

  jsonBegin(answer);
  if (command == "status") {
    appendPlayerState(answer);
    const Service& service = streamServices()[currentService()];
    jsonInt(answer, "programNumber", service.programNumber);
    jsonString(answer, "service", service.name.data());
    jsonInt(answer, "caClients", caClientCount());
    appendDeviceState(answer);
    replyObject(index);
  } else if (command == "filters") {
    appendDeviceState(answer);
    replyObject(index);
  } else if (command == "services") {
    appendServices(answer);
    replyObject(index);
  } else if (command == "zap") {
    runZap(index, argument);
  } else if (command == "autozap") {
    char* end = nullptr;
    std::array<char, 64> text{};
    std::memcpy(text.data(), argument.data(), std::min(argument.size(), text.size() - 1));
    double seconds = std::strtod(text.data(), &end);
    if (end == text.data() || !(seconds >= 0) || seconds > 86400) {
      replyError(index, "autozap takes seconds (0 = off)");
      return;
    }
    setAutozap(seconds, now);
    replyObject(index);
  } else if (command == "ca-send") {
    std::array<std::uint8_t, kLineCapacity / 2> bytes{};
    std::size_t length = 0;
    if (!parseHex(argument, bytes, length) || length == 0) {
      replyError(index, "ca-send takes hex bytes");
      return;
    }
    jsonInt(answer, "clients", sendCaRaw(std::span<const std::uint8_t>(bytes.data(), length)));
    replyObject(index);
  } else if (command == "ca-close") {
    jsonInt(answer, "closed", closeCaClients());
    replyObject(index);
  } else if (command == "ca-announce" || command == "ca-listen") {
    bool on = false;
    if (!parseOnOff(argument, on)) {
      replyError(index, "takes on or off");
      return;
    }
    if (command == "ca-announce") setCaAnnounce(on);
    if (command == "ca-listen" && !setCaListening(on)) {
      replyError(index, "cannot listen on the CA socket");
      return;
    }
    replyObject(index);
  } else if (command == "ca-pmt") {
    std::array<std::uint8_t, 4096> message{};
    std::size_t length = buildCaPmt(streamServices()[currentService()], message);
    jsonHex(answer, "bytes", std::span<const std::uint8_t>(message.data(), length));
    replyObject(index);
  } else if (command == "pause") {
    pausePlayer();
    replyObject(index);
  } else if (command == "resume") {
    resumePlayer(now);
    replyObject(index);
  } else if (command == "rate") {
    std::array<char, 64> text{};
    std::memcpy(text.data(), argument.data(), std::min(argument.size(), text.size() - 1));
    char* end = nullptr;
    std::uint64_t rate = argument == "pcr" ? 0 : std::strtoull(text.data(), &end, 10);
    bool valid = argument == "pcr" || (end != text.data() && *end == '\0' && rate > 0);
    if (!valid || !setPlayerRate(rate, now)) {
      replyError(index, "rate takes bits per second, or pcr for a stream that has a PCR");
      return;
    }
    appendPlayerState(answer);
    replyObject(index);
  } else if (command == "overflow") {
    jsonInt(answer, "readers", forceDvrOverflow());
    replyObject(index);
  } else if (command == "mark") {
    replyObject(index);
  } else {
    replyError(index, "unknown command");
  }
}

}  // namespace

bool startControl(const char* path) {
  std::size_t length = std::strlen(path);
  if (length >= socketPath.size()) {
    std::fprintf(stderr, "boxsim: control socket path too long: %s\n", path);
    return false;
  }
  std::memcpy(socketPath.data(), path, length + 1);
  listenFd = listenUnix(path, SOCK_STREAM);
  return listenFd >= 0 && watchFd(listenFd, Source::controlListener, 0);
}

void stopControl() {
  for (std::size_t i = 0; i < kMaxClients; ++i)
    if (clients[i].fd >= 0) closeClient(i);
  if (listenFd >= 0) {
    close(listenFd);
    unlink(socketPath.data());
  }
  listenFd = -1;
}

void acceptControlClient() {
  for (;;) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::size_t index = 0;
    while (index < kMaxClients && clients[index].fd >= 0) ++index;
    if (index == kMaxClients) {
      close(fd);
      continue;
    }
    timeval patience{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    clients[index].fd = fd;
    watchFd(fd, Source::controlClient, static_cast<std::uint32_t>(index));
  }
}

void serveControlClient(std::uint32_t index) {
  if (index >= kMaxClients || clients[index].fd < 0) return;
  Client& client = clients[index];
  std::array<char, 4096> chunk;
  ssize_t n = recv(client.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) {
    closeClient(index);
    return;
  }
  for (ssize_t i = 0; i < n && clients[index].fd >= 0; ++i) {
    char c = chunk[static_cast<std::size_t>(i)];
    if (c != '\n') {
      if (client.pendingLength < client.pending.size())
        client.pending[client.pendingLength++] = c;
      else
        client.discarding = true;
      continue;
    }
    std::string_view line(client.pending.data(), client.pendingLength);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (client.discarding)
      replyError(index, "line too long");
    else
      runCommand(index, line);
    client.pendingLength = 0;
    client.discarding = false;
  }
}

void controlTick(std::uint64_t nowNs) {
  if (autozapIntervalNs == 0 || nowNs < nextAutozapNs) return;
  nextAutozapNs = nowNs + autozapIntervalNs;
  zapTo(nextService());
}

void setAutozap(double seconds, std::uint64_t nowNs) {
  autozapIntervalNs = static_cast<std::uint64_t>(std::llround(seconds * 1e9));
  nextAutozapNs = nowNs + autozapIntervalNs;
}

}  // namespace boxsim
