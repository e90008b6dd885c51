#include "control.h"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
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

// Takes the first blank-separated word off `text`.
std::string_view takeWord(std::string_view& text) {
  std::size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(start);
  std::size_t end = text.find(' ');
  std::string_view word = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return word;
}

template <typename Number>
bool parseNumber(std::string_view text, Number& value, Number limit) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value <= limit;
}

// The errno of a DVR fault by its name, kFailAtEnd for "end", kFailNone for "off".
bool parseDvrFault(std::string_view text, std::int32_t& error) {
  if (text == "io") error = EIO;
  else if (text == "nodev") error = ENODEV;
  else if (text == "again") error = EAGAIN;
  else if (text == "end") error = kFailAtEnd;
  else if (text == "off") error = kFailNone;
  else return false;
  return true;
}

bool parseLengthForm(std::string_view text, CaLengthForm& form) {
  if (text == "auto") form = CaLengthForm::shortest;
  else if (text == "short") form = CaLengthForm::shortForm;
  else if (text == "81") form = CaLengthForm::oneByte;
  else if (text == "82") form = CaLengthForm::twoBytes;
  else return false;
  return true;
}

const char* lengthFormName(CaLengthForm form) {
  switch (form) {
    case CaLengthForm::shortForm:
      return "short";
    case CaLengthForm::oneByte:
      return "81";
    case CaLengthForm::twoBytes:
      return "82";
    case CaLengthForm::shortest:
      break;
  }
  return "auto";
}

// "A,B,...": ascending offsets above 0, at most kMaxCaCuts.
bool parseCuts(std::string_view text, CaMessageStyle& style) {
  style.cutCount = 0;
  while (!text.empty()) {
    std::size_t comma = text.find(',');
    std::uint16_t cut = 0;
    if (style.cutCount == kMaxCaCuts || !parseNumber<std::uint16_t>(text.substr(0, comma), cut, kMaxCaMessage) ||
        cut == 0 || (style.cutCount > 0 && cut <= style.cuts[style.cutCount - 1]))
      return false;
    style.cuts[style.cutCount++] = cut;
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  return style.cutCount > 0;
}

// The leading key=value words of a CA command (list=N, length=auto|short|81|82,
// split=A,B,..., gap=MS) over `style`; `text` keeps what follows them.
bool parseCaStyle(std::string_view& text, CaMessageStyle& style) {
  for (;;) {
    std::string_view rest = text;
    std::string_view word = takeWord(rest);
    std::size_t equals = word.find('=');
    if (equals == std::string_view::npos) return true;
    std::string_view key = word.substr(0, equals);
    std::string_view value = word.substr(equals + 1);
    bool valid = key == "list"     ? parseNumber<std::uint8_t>(value, style.listManagement, 255)
                 : key == "length" ? parseLengthForm(value, style.lengthForm)
                 : key == "split"  ? parseCuts(value, style)
                 : key == "gap"    ? parseNumber<std::uint32_t>(value, style.gapMs, 60000)
                                   : false;
    if (!valid) return false;
    text = rest;
  }
}

void appendCaStyle(JsonLine& line, const CaMessageStyle& style) {
  jsonInt(line, "list", style.listManagement);
  jsonString(line, "length", lengthFormName(style.lengthForm));
  jsonArrayBegin(line, "split");
  for (std::size_t i = 0; i < style.cutCount; ++i) jsonInt(line, nullptr, style.cuts[i]);
  jsonArrayEnd(line);
  jsonInt(line, "gap", style.gapMs);
}

bool parseOnOff(std::string_view text, bool& on) {
  if (text == "on") on = true;
  else if (text == "off") on = false;
  else return false;
  return true;
}

void runZap(std::size_t index, std::string_view argument, std::uint64_t now) {
  int target = -1;
  if (argument == "next") {
    target = static_cast<int>(nextService());
  } else {
    std::array<char, 128> name{};
    std::size_t n = std::min(argument.size(), name.size() - 1);
    std::memcpy(name.data(), argument.data(), n);
    target = findService(name.data());
  }
  if (target < 0 || !zapPlayer(static_cast<std::size_t>(target), now)) {
    replyError(index, "no such service with a PMT");
    return;
  }
  jsonBegin(answer);
  const Service& service = streamServices()[static_cast<std::size_t>(target)];
  jsonInt(answer, "programNumber", service.programNumber);
  jsonString(answer, "name", service.name.data());
  replyObject(index);
}

// Answers {"clients":N}, with the bytes when boxsim made the message itself.
void sendCa(std::size_t index, std::span<const std::uint8_t> bytes, const CaMessageStyle& style, bool made) {
  int receivers = sendCaMessage(bytes, style, made ? "control" : "raw");
  if (receivers < 0) {
    replyError(index, "the CA daemon still has too many pieces to write");
    return;
  }
  jsonInt(answer, "clients", receivers);
  if (made) jsonHex(answer, "bytes", bytes);
  replyObject(index);
}

// ca-pmt shows the current service's CA PMT message in the form the options give,
// ca-pmt-send sends it, ca-style makes that the form of every later announcement.
void runCaStyleCommand(std::size_t index, std::string_view command, std::string_view options) {
  CaMessageStyle style;
  if (!parseCaStyle(options, style) || !options.empty()) {
    replyError(index, "takes list=N length=auto|short|81|82 split=A,B,... gap=MS");
    return;
  }
  if (command == "ca-style") {
    setCaStyle(style);
    appendCaStyle(answer, style);
    replyObject(index);
    return;
  }
  std::array<std::uint8_t, kMaxCaMessage> message{};
  std::size_t length = buildCaPmt(streamServices()[currentService()], style, message);
  if (length == 0) {
    replyError(index, "the CA PMT does not fit that length form");
    return;
  }
  std::span<const std::uint8_t> bytes(message.data(), length);
  if (command == "ca-pmt-send") {
    sendCa(index, bytes, style, true);
    return;
  }
  jsonHex(answer, "bytes", bytes);
  replyObject(index);
}

using Handler = void (*)(std::size_t index, std::string_view argument, std::uint64_t now);

void runStatus(std::size_t index, std::string_view, std::uint64_t) {
  appendPlayerState(answer);
  const Service& service = streamServices()[currentService()];
  jsonInt(answer, "programNumber", service.programNumber);
  jsonString(answer, "service", service.name.data());
  jsonInt(answer, "caClients", caClientCount());
  appendDeviceState(answer);
  jsonInt(answer, "dvrPeak", static_cast<long long>(dvrReaderPeak()));
  replyObject(index);
}

void runFilters(std::size_t index, std::string_view, std::uint64_t) {
  appendDeviceState(answer);
  replyObject(index);
}

void runServices(std::size_t index, std::string_view, std::uint64_t) {
  appendServices(answer);
  replyObject(index);
}

void runAutozap(std::size_t index, std::string_view argument, std::uint64_t now) {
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
}

void runZapGap(std::size_t index, std::string_view argument, std::uint64_t) {
  std::uint32_t ms = 0;
  if (!parseNumber<std::uint32_t>(argument, ms, 60000)) {
    replyError(index, "zap-gap takes milliseconds (0 = off)");
    return;
  }
  setZapGap(ms);
  jsonInt(answer, "zapGapMs", ms);
  replyObject(index);
}

void runPmtVersion(std::size_t index, std::string_view argument, std::uint64_t) {
  std::uint8_t version = 0;
  if (!argument.empty() && !parseNumber<std::uint8_t>(argument, version, 31)) {
    replyError(index, "pmt-version takes nothing or a version 0..31");
    return;
  }
  std::size_t service = currentService();
  int copies = changePmtVersion(service, argument.empty() ? -1 : version);
  const Service& changed = streamServices()[service];
  jsonInt(answer, "programNumber", changed.programNumber);
  jsonInt(answer, "pmtPid", changed.pmtPid);
  jsonInt(answer, "version", changed.pmtSection[5] >> 1 & 0x1F);
  jsonInt(answer, "copies", copies);
  replyObject(index);
}

void runCaSend(std::size_t index, std::string_view argument, std::uint64_t) {
  std::array<std::uint8_t, kMaxCaMessage> bytes{};
  std::size_t length = 0;
  CaMessageStyle style;
  if (!parseCaStyle(argument, style) || !parseHex(argument, bytes, length) || length == 0) {
    replyError(index, "ca-send takes [split=A,B,... gap=MS] and hex bytes");
    return;
  }
  sendCa(index, std::span<const std::uint8_t>(bytes.data(), length), style, false);
}

void runCaPmt(std::size_t index, std::string_view argument, std::uint64_t) {
  runCaStyleCommand(index, "ca-pmt", argument);
}
void runCaPmtSend(std::size_t index, std::string_view argument, std::uint64_t) {
  runCaStyleCommand(index, "ca-pmt-send", argument);
}
void runCaStyle(std::size_t index, std::string_view argument, std::uint64_t) {
  runCaStyleCommand(index, "ca-style", argument);
}

void runCaClose(std::size_t index, std::string_view, std::uint64_t) {
  jsonInt(answer, "closed", closeCaClients());
  replyObject(index);
}

void runCaAnnounce(std::size_t index, std::string_view argument, std::uint64_t) {
  bool on = false;
  if (!parseOnOff(argument, on)) {
    replyError(index, "takes on or off");
    return;
  }
  setCaAnnounce(on);
  replyObject(index);
}

void runCaListen(std::size_t index, std::string_view argument, std::uint64_t) {
  bool on = false;
  if (!parseOnOff(argument, on)) {
    replyError(index, "takes on or off");
    return;
  }
  if (!setCaListening(on)) {
    replyError(index, "cannot listen on the CA socket");
    return;
  }
  replyObject(index);
}

void runPause(std::size_t index, std::string_view, std::uint64_t) {
  pausePlayer();
  replyObject(index);
}

void runResume(std::size_t index, std::string_view, std::uint64_t now) {
  resumePlayer(now);
  replyObject(index);
}

void runRate(std::size_t index, std::string_view argument, std::uint64_t now) {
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
}

void runOverflow(std::size_t index, std::string_view, std::uint64_t) {
  jsonInt(answer, "readers", forceDvrOverflow());
  replyObject(index);
}

void runDvrReaders(std::size_t index, std::string_view argument, std::uint64_t) {
  std::size_t limit = 0;
  if (!parseNumber<std::size_t>(argument, limit, kMaxDvrReaders) || limit == 0) {
    replyError(index, "dvr-readers takes 1..16");
    return;
  }
  setDvrReaderLimit(limit);
  jsonInt(answer, "dvrReaders", static_cast<long long>(limit));
  replyObject(index);
}

void runDvrFail(std::size_t index, std::string_view argument, std::uint64_t) {
  const std::string_view kind = takeWord(argument);
  std::int32_t error = kFailNone;
  std::uint32_t reads = kFailUntilCleared;
  if (!parseDvrFault(kind, error) ||
      (!argument.empty() && (!parseNumber<std::uint32_t>(argument, reads, kFailUntilCleared - 1) || reads == 0))) {
    replyError(index, "dvr-fail takes io, nodev, again, end or off, and a count of reads");
    return;
  }
  jsonInt(answer, "readers", setDvrFault(error, reads));
  replyObject(index);
}

void runMark(std::size_t index, std::string_view, std::uint64_t) { replyObject(index); }

void runHelp(std::size_t index, std::string_view, std::uint64_t);

struct Command {
  std::string_view name;
  // What follows the name: its arguments, and what it does where the name does not say.
  std::string_view usage;
  Handler handler;
};

constexpr std::array<Command, 22> kCommands = {{
    {"status", "(also dvrPeak, the most DVR readers open at once)", runStatus},
    {"filters", "", runFilters},
    {"services", "", runServices},
    {"zap", "NUMBER|NAME|next", runZap},
    {"autozap", "SECONDS (0 = off)", runAutozap},
    {"zap-gap", "MS: after every zap the front end delivers nothing for MS ms (0 = off)", runZapGap},
    {"pmt-version", "[0..31]: the current service's PMT gets the next (or this) version in the broadcast",
     runPmtVersion},
    {"ca-send", "[split=A,B,... gap=MS] HEX", runCaSend},
    {"ca-pmt", "[list=N length=auto|short|81|82]: the current service's CA PMT message, not sent", runCaPmt},
    {"ca-pmt-send", "[list=N length=auto|short|81|82 split=A,B,... gap=MS]", runCaPmtSend},
    {"ca-style", "[list=N length=auto|short|81|82 split=A,B,... gap=MS]: the form of every later announcement",
     runCaStyle},
    {"ca-close", "", runCaClose},
    {"ca-announce", "on|off", runCaAnnounce},
    {"ca-listen", "on|off", runCaListen},
    {"pause", "", runPause},
    {"resume", "", runResume},
    {"rate", "BPS|pcr", runRate},
    {"overflow", "(every DVR reader's buffer counts as full, so its next read fails with EOVERFLOW)", runOverflow},
    {"dvr-readers", "N: how many may hold the DVR at once (1, as on the box)", runDvrReaders},
    {"dvr-fail",
     "io|nodev|again|end|off [N]: DVR reads fail with EIO, ENODEV or EAGAIN, or return 0 bytes (end); the next N "
     "reads of each reader, or without N every read until off",
     runDvrFail},
    {"mark", "[TEXT]", runMark},
    {"help", "", runHelp},
}};

void runHelp(std::size_t index, std::string_view, std::uint64_t) {
  jsonArrayBegin(answer, "commands");
  for (const Command& command : kCommands) {
    std::array<char, 256> line{};
    std::snprintf(line.data(), line.size(), "%.*s%s%.*s", static_cast<int>(command.name.size()), command.name.data(),
                  command.usage.empty() ? "" : " ", static_cast<int>(command.usage.size()), command.usage.data());
    jsonString(answer, nullptr, line.data());
  }
  jsonArrayEnd(answer);
  replyObject(index);
}

void runCommand(std::size_t index, std::string_view line) {
  std::size_t space = line.find(' ');
  std::string_view name = line.substr(0, space);
  std::string_view argument = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);

  JsonLine& record = logScratch();
  logRecordBegin(record, "control");
  std::array<char, 256> shown{};
  std::memcpy(shown.data(), line.data(), std::min(line.size(), shown.size() - 1));
  jsonString(record, "command", shown.data());
  logRecordWrite(record);

  jsonBegin(answer);
  for (const Command& command : kCommands) {
    if (command.name == name) {
      command.handler(index, argument, monotonicNs());
      return;
    }
  }
  replyError(index, "unknown command");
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

}  // namespace boxsim
