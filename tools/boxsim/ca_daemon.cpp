/*
 * Runs the box's CA daemon: it keeps a fixed table of up to 16 client sockets and sends a CA PMT
 * message for the current service to each new client, to all clients on every zap, and on request
 * from the control socket. A message with no cuts goes straight to each receiver. A message with
 * cuts is copied into a ring of timed pieces, and caTick writes those pieces once they fall due.
 * Each connection gets a serial number, so a queued piece is written only to the connection it was
 * queued for. The listener and the clients are registered with the event loop, which calls
 * acceptCaClient and serveCaClient.
 */
#include "ca_daemon.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "event_loop.h"
#include "request_log.h"
#include "listening_socket.h"

namespace boxsim {

namespace {

// A connection that arrives while all slots are taken is closed at once in acceptCaClient.
constexpr std::size_t kMaxClients = 16;
// A split message for r receivers takes pieces × r slots, so 3 pieces for 4 clients need 12 of
// these.
constexpr std::size_t kQueueSlots = 32;

std::array<char, 108> socketPath{};
int listenFd = -1;
// Slot i is free when it holds -1, and i is both the client index in logs and the tag given to
// watchFd.
std::array<int, kMaxClients> clients = [] {
  std::array<int, kMaxClients> none{};
  none.fill(-1);
  return none;
}();
// Each connection's serial number: a queued piece goes only to the connection it was
// meant for, never to a later one in the same slot.
std::array<std::uint64_t, kMaxClients> clientSerials{};
// Starts at 1 and only grows, so a slot that is reused never gets back the serial of the
// connection it held before.
std::uint64_t nextSerial = 1;
// Index into streamServices(). It is set by startCaDaemon without a check and by zapTo after one,
// and announceTo checks the range before using it.
std::size_t current = 0;
bool announce = true;
// Default CaMessageStyle until setCaStyle replaces it. The same style both builds the announcement
// and cuts it into pieces.
CaMessageStyle announceStyle;

// Pieces of split messages, written in order as they fall due; due times never decrease
// from the head to the tail, so a message never overtakes one sent before it.
struct QueuedPiece {
  std::size_t client = 0;
  std::uint64_t serial = 0;
  std::uint64_t dueNs = 0;
  std::size_t length = 0;
  std::array<std::uint8_t, kMaxCaMessage> bytes{};
};
// Ring buffer: queueHead is the oldest piece, and the next free slot is (queueHead + queueCount) %
// kQueueSlots.
std::array<QueuedPiece, kQueueSlots> queue;
std::size_t queueHead = 0;
std::size_t queueCount = 0;

// Uses a non-blocking send with MSG_NOSIGNAL, so a full or closed peer neither stalls the loop nor
// raises SIGPIPE. A short or failed write is only logged: the remaining bytes are dropped, and
// errno is logged only when send returned -1.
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

void logCaMessage(const char* reason, std::span<const std::uint8_t> bytes, int receivers, std::size_t pieces) {
  JsonLine& line = logScratch();
  logRecordBegin(line, "ca-send");
  jsonString(line, "reason", reason);
  jsonInt(line, "clients", receivers);
  jsonInt(line, "pieces", static_cast<long long>(pieces));
  jsonHex(line, "bytes", bytes);
  logRecordWrite(line);
}

// The offsets where the pieces of a message of `size` bytes start, the first at 0.
std::size_t pieceStarts(const CaMessageStyle& style, std::size_t size, std::span<std::size_t, kMaxCaCuts + 1> starts) {
  // For example, size 100 and cuts {10, 5, 40, 120} give starts {0, 10, 40} and a count of 3. The
  // 5 is dropped because it is not past the previous start, and the 120 because it lies past the
  // end.
  std::size_t count = 0;
  starts[count++] = 0;
  for (std::size_t i = 0; i < style.cutCount && i < kMaxCaCuts; ++i)
    if (style.cuts[i] > starts[count - 1] && style.cuts[i] < size) starts[count++] = style.cuts[i];
  return count;
}

// The caller must already have checked that there is a free slot and that bytes fit kMaxCaMessage.
// This function checks neither.
void enqueuePiece(std::size_t client, std::uint64_t dueNs, std::span<const std::uint8_t> bytes) {
  QueuedPiece& piece = queue[(queueHead + queueCount++) % kQueueSlots];
  piece.client = client;
  piece.serial = clientSerials[client];
  piece.dueNs = dueNs;
  piece.length = bytes.size();
  std::memcpy(piece.bytes.data(), bytes.data(), bytes.size());
}

// Every client, or only `onlyClient` when it names one.
int sendToClients(std::span<const std::uint8_t> bytes, const CaMessageStyle& style, const char* reason,
                  std::size_t onlyClient) {
  // Each queued piece is copied into a fixed kMaxCaMessage slot, so a larger message is refused
  // before anything is sent or logged.
  if (bytes.size() > kMaxCaMessage) return -1;
  std::array<bool, kMaxClients> receiving{};
  int receivers = 0;
  for (std::size_t i = 0; i < kMaxClients; ++i) {
    // Any onlyClient value of kMaxClients or above selects every connected client. A lower value
    // selects that one slot, if it is connected.
    receiving[i] = clients[i] >= 0 && (onlyClient >= kMaxClients || i == onlyClient);
    if (receiving[i]) ++receivers;
  }
  std::array<std::size_t, kMaxCaCuts + 1> starts{};
  std::size_t pieces = pieceStarts(style, bytes.size(), starts);
  // A single write goes out at once only when nothing is queued. Otherwise it joins the queue
  // behind the earlier pieces, so it cannot overtake them.
  if (pieces == 1 && queueCount == 0) {
    for (std::size_t i = 0; i < kMaxClients; ++i)
      if (receiving[i]) sendToClient(i, bytes);
    logCaMessage(reason, bytes, receivers, pieces);
    return receivers;
  }
  // The room check covers all pieces for all receivers up front, so a message is queued either
  // whole or not at all.
  if (queueCount + pieces * static_cast<std::size_t>(receivers) > kQueueSlots) {
    JsonLine& line = logScratch();
    logRecordBegin(line, "ca-queue-full");
    jsonString(line, "reason", reason);
    logRecordWrite(line);
    return -1;
  }
  std::uint64_t now = monotonicNs();
  std::uint64_t first = now;
  // The first piece falls due no earlier than the queue's tail. This keeps due times
  // non-decreasing, which caTick relies on.
  if (queueCount > 0) first = std::max(first, queue[(queueHead + queueCount - 1) % kQueueSlots].dueNs);
  for (std::size_t piece = 0; piece < pieces; ++piece) {
    std::size_t end = piece + 1 < pieces ? starts[piece + 1] : bytes.size();
    // With gapMs 100, pieces 0, 1 and 2 fall due at first, first+100 ms and first+200 ms.
    std::uint64_t due = first + piece * static_cast<std::uint64_t>(style.gapMs) * 1000000u;
    for (std::size_t i = 0; i < kMaxClients; ++i)
      if (receiving[i]) enqueuePiece(i, due, bytes.subspan(starts[piece], end - starts[piece]));
  }
  logCaMessage(reason, bytes, receivers, pieces);
  // Writes right away whatever is already due, typically piece 0 when the queue was empty.
  caTick(now);
  return receivers;
}

void announceTo(std::size_t onlyClient, const char* reason) {
  std::span<const Service> services = streamServices();
  if (!announce || current >= services.size()) return;
  std::array<std::uint8_t, kMaxCaMessage> message{};
  std::size_t length = buildCaPmt(services[current], announceStyle, message);
  if (length == 0) {
    JsonLine& line = logScratch();
    logRecordBegin(line, "ca-unbuildable");
    jsonString(line, "reason", reason);
    jsonInt(line, "programNumber", services[current].programNumber);
    logRecordWrite(line);
    return;
  }
  // The return value is dropped; a full queue has already been logged by sendToClients.
  sendToClients(std::span<const std::uint8_t>(message.data(), length), announceStyle, reason, onlyClient);
}

void closeClient(std::size_t index) {
  // The descriptor is unwatched before it is closed, so the event loop never holds a closed
  // descriptor number that accept4 could hand out again.
  unwatchFd(clients[index]);
  close(clients[index]);
  clients[index] = -1;
}

}  // namespace

bool startCaDaemon(const char* path, std::size_t serviceIndex) {
  std::size_t length = std::strlen(path);
  // The path plus its terminating NUL must fit in socketPath, so a 107-character path is accepted
  // and a 108-character one is refused.
  if (length >= socketPath.size()) {
    std::fprintf(stderr, "boxsim: CA socket path too long: %s\n", path);
    return false;
  }
  std::memcpy(socketPath.data(), path, length + 1);
  current = serviceIndex;
  return setCaListening(true);
}

void stopCaDaemon() {
  // Clients are closed first, then the listener is closed and the socket path unlinked through
  // setCaListening(false).
  closeCaClients();
  setCaListening(false);
}

void acceptCaClient() {
  for (;;) {
    // Takes every pending connection until accept4 fails, then returns to the event loop.
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    std::size_t index = 0;
    while (index < kMaxClients && clients[index] >= 0) ++index;
    if (index == kMaxClients) {
      close(fd);
      continue;
    }
    clients[index] = fd;
    // The new serial makes caTick skip any pieces still queued for the previous occupant of this
    // slot.
    clientSerials[index] = nextSerial++;
    watchFd(fd, Source::caClient, static_cast<std::uint32_t>(index));
    JsonLine& line = logScratch();
    logRecordBegin(line, "ca-connect");
    jsonInt(line, "client", static_cast<long long>(index));
    jsonInt(line, "clients", caClientCount());
    logRecordWrite(line);
    // Only the new connection gets the announcement. The clients already connected hear nothing
    // new.
    announceTo(index, "connect");
  }
}

// The program never writes to the daemon; whatever comes is read and dropped.
void serveCaClient(std::uint32_t index) {
  if (index >= kMaxClients || clients[index] < 0) return;
  std::array<std::uint8_t, 1024> scratch;
  ssize_t n = recv(clients[index], scratch.data(), scratch.size(), MSG_DONTWAIT);
  // Received data is dropped. EAGAIN and EINTR leave the connection open, while 0 (the peer
  // closed) or any other error closes it.
  if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) return;
  closeClient(index);
  JsonLine& line = logScratch();
  logRecordBegin(line, "ca-disconnect");
  jsonInt(line, "client", index);
  logRecordWrite(line);
}

bool zapTo(std::size_t serviceIndex) {
  std::span<const Service> services = streamServices();
  // A zap fails and leaves current unchanged when the index is past the end or the service has no
  // PMT.
  if (serviceIndex >= services.size() || services[serviceIndex].pmtLength == 0) return false;
  current = serviceIndex;
  JsonLine& line = logScratch();
  logRecordBegin(line, "zap");
  jsonInt(line, "programNumber", services[current].programNumber);
  jsonInt(line, "pmtPid", services[current].pmtPid);
  jsonString(line, "name", services[current].name.data());
  logRecordWrite(line);
  // Passing kMaxClients announces the new service to every client.
  announceTo(kMaxClients, "zap");
  return true;
}

std::size_t currentService() { return current; }

std::size_t nextService() {
  std::span<const Service> services = streamServices();
  // The current service is checked last, at step == size. If no service has a PMT, current is
  // returned; if the list is empty, the loop never divides by zero.
  for (std::size_t step = 1; step <= services.size(); ++step) {
    std::size_t candidate = (current + step) % services.size();
    if (services[candidate].pmtLength > 0) return candidate;
  }
  return current;
}

int sendCaMessage(std::span<const std::uint8_t> bytes, const CaMessageStyle& style, const char* reason) {
  return sendToClients(bytes, style, reason, kMaxClients);
}

void caTick(std::uint64_t nowNs) {
  // Due times never decrease from head to tail, so the first piece not yet due ends the walk.
  while (queueCount > 0 && queue[queueHead].dueNs <= nowNs) {
    const QueuedPiece& piece = queue[queueHead];
    // A piece whose client slot is now free, or now holds a different connection, is dropped
    // without being written.
    if (clients[piece.client] >= 0 && clientSerials[piece.client] == piece.serial)
      sendToClient(piece.client, std::span<const std::uint8_t>(piece.bytes.data(), piece.length));
    queueHead = (queueHead + 1) % kQueueSlots;
    --queueCount;
  }
}

void setCaStyle(const CaMessageStyle& style) { announceStyle = style; }

const CaMessageStyle& caStyle() { return announceStyle; }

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
  // Asking for the state the daemon is already in does nothing and succeeds.
  if (listening == (listenFd >= 0)) return true;
  if (!listening) {
    unwatchFd(listenFd);
    close(listenFd);
    // Unlinking the path makes a client's connect fail outright rather than wait on a stale socket
    // file.
    unlink(socketPath.data());
    listenFd = -1;
    return true;
  }
  listenFd = listenUnix(socketPath.data(), SOCK_STREAM);
  // If watchFd fails, listenFd stays set. A later setCaListening(true) then reports success
  // without retrying.
  return listenFd >= 0 && watchFd(listenFd, Source::caListener, 0);
}

}  // namespace boxsim
