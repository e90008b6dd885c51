#include "ca_daemon.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "event_loop.h"
#include "request_log.h"
#include "unix_socket.h"

namespace boxsim {

namespace {

constexpr std::size_t kMaxClients = 16;
constexpr std::size_t kMaxMessage = 4096;
constexpr std::uint8_t kListOnly = 3;
constexpr std::uint8_t kCmdOkDescrambling = 1;
constexpr std::uint8_t kPmtPidDescriptor = 0x84;
constexpr std::uint8_t kCaDescriptor = 0x09;

std::array<char, 108> socketPath{};
int listenFd = -1;
std::array<int, kMaxClients> clients = [] {
  std::array<int, kMaxClients> none{};
  none.fill(-1);
  return none;
}();
std::size_t current = 0;
bool announce = true;

// Appends bytes with a bound; the first write past the end sets the sticky error.
struct Writer {
  std::span<std::uint8_t> out;
  std::size_t length = 0;
  bool failed = false;
};

void put(Writer& writer, std::uint8_t byte) {
  if (writer.length >= writer.out.size()) {
    writer.failed = true;
    return;
  }
  writer.out[writer.length++] = byte;
}

void put16(Writer& writer, std::uint16_t value) {
  put(writer, static_cast<std::uint8_t>(value >> 8));
  put(writer, static_cast<std::uint8_t>(value & 0xFF));
}

// Copies the CA descriptors (tag 0x09) among `descriptors`; a descriptor that runs past
// the end stops the walk.
void putCaDescriptors(Writer& writer, std::span<const std::uint8_t> descriptors) {
  std::size_t at = 0;
  while (at + 2 <= descriptors.size()) {
    std::size_t length = 2 + static_cast<std::size_t>(descriptors[at + 1]);
    if (at + length > descriptors.size()) return;
    if (descriptors[at] == kCaDescriptor)
      for (std::size_t i = 0; i < length; ++i) put(writer, descriptors[at + i]);
    at += length;
  }
}

std::size_t caDescriptorBytes(std::span<const std::uint8_t> descriptors) {
  std::array<std::uint8_t, kMaxPmtSize> scratch{};
  Writer counter{scratch};
  putCaDescriptors(counter, descriptors);
  return counter.length;
}

void sendToClient(std::size_t index, std::span<const std::uint8_t> bytes) {
  ssize_t n = send(clients[index], bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n != static_cast<ssize_t>(bytes.size())) {
    JsonLine& line = logScratch();
    logRecordBegin(line, "ca-send-failed");
    jsonInt(line, "client", static_cast<long long>(index));
    jsonInt(line, "sent", n);
    jsonInt(line, "errno", n < 0 ? errno : 0);
    logRecordWrite(line);
  }
}

void logCaMessage(const char* reason, std::span<const std::uint8_t> bytes, int receivers) {
  JsonLine& line = logScratch();
  logRecordBegin(line, "ca-send");
  jsonString(line, "reason", reason);
  jsonInt(line, "clients", receivers);
  jsonHex(line, "bytes", bytes);
  logRecordWrite(line);
}

void announceTo(std::size_t onlyClient, const char* reason) {
  std::span<const Service> services = streamServices();
  if (!announce || current >= services.size()) return;
  std::array<std::uint8_t, kMaxMessage> message{};
  std::size_t length = buildCaPmt(services[current], message);
  if (length == 0) return;
  std::span<const std::uint8_t> bytes(message.data(), length);
  int receivers = 0;
  for (std::size_t i = 0; i < kMaxClients; ++i) {
    if (clients[i] < 0 || (onlyClient < kMaxClients && i != onlyClient)) continue;
    sendToClient(i, bytes);
    ++receivers;
  }
  logCaMessage(reason, bytes, receivers);
}

void closeClient(std::size_t index) {
  unwatchFd(clients[index]);
  close(clients[index]);
  clients[index] = -1;
}

}  // namespace

std::size_t buildCaPmt(const Service& service, std::span<std::uint8_t> out) {
  std::span<const std::uint8_t> pmt(service.pmtSection.data(), service.pmtLength);
  if (pmt.size() < 16) return 0;
  std::size_t end = pmt.size() - 4;
  std::size_t programInfoLength = getU16(pmt, 10) & 0x0FFF;
  if (12 + programInfoLength > end) return 0;
  std::span<const std::uint8_t> programInfo = pmt.subspan(12, programInfoLength);

  std::array<std::uint8_t, kMaxMessage> payloadBytes{};
  Writer payload{payloadBytes};
  put(payload, kListOnly);
  put16(payload, service.programNumber);
  put(payload, pmt[5]);
  std::size_t infoLength = 1 + 4 + caDescriptorBytes(programInfo);
  put16(payload, static_cast<std::uint16_t>((pmt[10] & 0xF0) << 8 | infoLength));
  put(payload, kCmdOkDescrambling);
  put(payload, kPmtPidDescriptor);
  put(payload, 2);
  put16(payload, service.pmtPid);
  putCaDescriptors(payload, programInfo);

  std::size_t at = 12 + programInfoLength;
  while (at + 5 <= end) {
    std::size_t esInfoLength = getU16(pmt, at + 3) & 0x0FFF;
    if (at + 5 + esInfoLength > end) return 0;
    std::span<const std::uint8_t> esInfo = pmt.subspan(at + 5, esInfoLength);
    std::size_t caBytes = caDescriptorBytes(esInfo);
    put(payload, pmt[at]);
    put(payload, pmt[at + 1]);
    put(payload, pmt[at + 2]);
    std::size_t entryInfoLength = caBytes == 0 ? 0 : 1 + caBytes;
    put16(payload, static_cast<std::uint16_t>((pmt[at + 3] & 0xF0) << 8 | entryInfoLength));
    if (caBytes > 0) {
      put(payload, kCmdOkDescrambling);
      putCaDescriptors(payload, esInfo);
    }
    at += 5 + esInfoLength;
  }
  if (payload.failed) return 0;

  Writer message{out};
  put(message, 0x9F);
  put(message, 0x80);
  put(message, 0x32);
  if (payload.length <= 127) {
    put(message, static_cast<std::uint8_t>(payload.length));
  } else if (payload.length <= 255) {
    put(message, 0x81);
    put(message, static_cast<std::uint8_t>(payload.length));
  } else {
    put(message, 0x82);
    put16(message, static_cast<std::uint16_t>(payload.length));
  }
  for (std::size_t i = 0; i < payload.length; ++i) put(message, payloadBytes[i]);
  return message.failed ? 0 : message.length;
}

bool startCaDaemon(const char* path, std::size_t serviceIndex) {
  std::size_t length = std::strlen(path);
  if (length >= socketPath.size()) {
    std::fprintf(stderr, "boxsim: CA socket path too long: %s\n", path);
    return false;
  }
  std::memcpy(socketPath.data(), path, length + 1);
  current = serviceIndex;
  return setCaListening(true);
}

void stopCaDaemon() {
  closeCaClients();
  setCaListening(false);
}

void acceptCaClient() {
  for (;;) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    std::size_t index = 0;
    while (index < kMaxClients && clients[index] >= 0) ++index;
    if (index == kMaxClients) {
      close(fd);
      continue;
    }
    clients[index] = fd;
    watchFd(fd, Source::caClient, static_cast<std::uint32_t>(index));
    JsonLine& line = logScratch();
    logRecordBegin(line, "ca-connect");
    jsonInt(line, "client", static_cast<long long>(index));
    jsonInt(line, "clients", caClientCount());
    logRecordWrite(line);
    announceTo(index, "connect");
  }
}

// The program never writes to the daemon; whatever comes is read and dropped.
void serveCaClient(std::uint32_t index) {
  if (index >= kMaxClients || clients[index] < 0) return;
  std::array<std::uint8_t, 1024> scratch;
  ssize_t n = recv(clients[index], scratch.data(), scratch.size(), MSG_DONTWAIT);
  if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) return;
  closeClient(index);
  JsonLine& line = logScratch();
  logRecordBegin(line, "ca-disconnect");
  jsonInt(line, "client", index);
  logRecordWrite(line);
}

bool zapTo(std::size_t serviceIndex) {
  std::span<const Service> services = streamServices();
  if (serviceIndex >= services.size() || services[serviceIndex].pmtLength == 0) return false;
  current = serviceIndex;
  JsonLine& line = logScratch();
  logRecordBegin(line, "zap");
  jsonInt(line, "programNumber", services[current].programNumber);
  jsonInt(line, "pmtPid", services[current].pmtPid);
  jsonString(line, "name", services[current].name.data());
  logRecordWrite(line);
  announceTo(kMaxClients, "zap");
  return true;
}

std::size_t currentService() { return current; }

std::size_t nextService() {
  std::span<const Service> services = streamServices();
  for (std::size_t step = 1; step <= services.size(); ++step) {
    std::size_t candidate = (current + step) % services.size();
    if (services[candidate].pmtLength > 0) return candidate;
  }
  return current;
}

int sendCaRaw(std::span<const std::uint8_t> bytes) {
  int receivers = 0;
  for (std::size_t i = 0; i < kMaxClients; ++i) {
    if (clients[i] < 0) continue;
    sendToClient(i, bytes);
    ++receivers;
  }
  logCaMessage("raw", bytes, receivers);
  return receivers;
}

int closeCaClients() {
  int closed = 0;
  for (std::size_t i = 0; i < kMaxClients; ++i) {
    if (clients[i] < 0) continue;
    closeClient(i);
    ++closed;
  }
  return closed;
}

int caClientCount() {
  int count = 0;
  for (int fd : clients)
    if (fd >= 0) ++count;
  return count;
}

void setCaAnnounce(bool on) { announce = on; }

bool setCaListening(bool listening) {
  if (listening == (listenFd >= 0)) return true;
  if (!listening) {
    unwatchFd(listenFd);
    close(listenFd);
    unlink(socketPath.data());
    listenFd = -1;
    return true;
  }
  listenFd = listenUnix(socketPath.data(), SOCK_STREAM);
  return listenFd >= 0 && watchFd(listenFd, Source::caListener, 0);
}

}  // namespace boxsim
