/*
 * Dispatches each control line by its first word to a handler in the kCommands table. runCommand
 * logs the line, begins the shared answer object, and passes the handler the current monotonic
 * time. Handlers either add fields to that object and call replyObject, or call replyError. They
 * reach the player, DVR readers, demux, stream file and CA daemon through those modules' setters.
 */
#include "control_commands.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "ca_daemon.h"
#include "control_clients.h"
#include "control_words.h"
#include "demux.h"
#include "demux_filters.h"
#include "dvr_readers.h"
#include "event_loop.h"
#include "json_line.h"
#include "player.h"
#include "request_log.h"
#include "stream_file.h"

namespace boxsim {

namespace {

// Each command's answer is built in the one JsonLine that control_clients owns, and jsonBegin
// resets it before each command.
JsonLine& answer = controlAnswer();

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

void runZap(std::size_t index, std::string_view argument, std::uint64_t now) {
  int target = -1;
  if (argument == "next") {
    target = static_cast<int>(nextService());
  } else {
    std::array<char, 128> name{};
    // A name argument is cut to 127 characters and NUL-terminated for findService.
    std::size_t n = std::min(argument.size(), name.size() - 1);
    std::memcpy(name.data(), argument.data(), n);
    target = findService(name.data());
  }
  // The zap goes through zapPlayer, and an unknown name and a rejected zap get the same error.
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
  // The reason in the log tells apart messages boxsim built ("control") from bytes supplied raw
  // ("raw").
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
  // The style starts from defaults, not from the current announcement style. Text that
  // parseCaStyle leaves unconsumed in options makes the command fail.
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
  // ca-pmt and ca-pmt-send build from the current service with this style, so the chosen split and
  // gap apply only to the send.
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
  // The check !(seconds >= 0) also rejects NaN. Values above a day (86400 seconds) are refused.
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
  // An empty argument passes -1 to changePmtVersion instead of a version number.
  int copies = changePmtVersion(service, argument.empty() ? -1 : version);
  const Service& changed = streamServices()[service];
  restartSections(changed.pmtPid);
  jsonInt(answer, "programNumber", changed.programNumber);
  jsonInt(answer, "pmtPid", changed.pmtPid);
  // The version is bits 1 to 5 of byte 5: a byte of 0xC5 reads as (0xC5 >> 1) & 0x1F = 2.
  jsonInt(answer, "version", changed.pmtSection[5] >> 1 & 0x1F);
  jsonInt(answer, "copies", copies);
  replyObject(index);
}

void runCaSend(std::size_t index, std::string_view argument, std::uint64_t) {
  std::array<std::uint8_t, kMaxCaMessage> bytes{};
  std::size_t length = 0;
  CaMessageStyle style;
  // The style options come first and the hex bytes after them. An empty byte list is refused.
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
  // "pcr" passes rate 0 to setPlayerRate. A number must fill the whole argument and be above 0, so
  // 0 can only mean pcr.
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
  // A limit of 0 is refused, so at least one reader may always hold the DVR.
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
  // Without a count, the fault lasts until it is set to off. An explicit count must lie between 1
  // and kFailUntilCleared - 1.
  if (!parseDvrFault(kind, error) ||
      (!argument.empty() && (!parseNumber<std::uint32_t>(argument, reads, kFailUntilCleared - 1) || reads == 0))) {
    replyError(index, "dvr-fail takes io, nodev, again, end or off, and a count of reads");
    return;
  }
  jsonInt(answer, "readers", setDvrFault(error, reads));
  replyObject(index);
}

// The mark text reaches only the request log, which runCommand writes before dispatching.
void runMark(std::size_t index, std::string_view, std::uint64_t) { replyObject(index); }

// Declared early because kCommands names runHelp, while runHelp's body walks kCommands.
void runHelp(std::size_t index, std::string_view, std::uint64_t);

struct Command {
  std::string_view name;
  // What follows the name: its arguments, and what it does where the name does not say.
  std::string_view usage;
  Handler handler;
};

// The table order is both the search order in runCommand and the order of help's list.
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
    // Each help line is cut to 255 characters.
    std::snprintf(line.data(), line.size(), "%.*s%s%.*s", static_cast<int>(command.name.size()), command.name.data(),
                  command.usage.empty() ? "" : " ", static_cast<int>(command.usage.size()), command.usage.data());
    jsonString(answer, nullptr, line.data());
  }
  jsonArrayEnd(answer);
  replyObject(index);
}

}  // namespace

void runCommand(std::size_t index, std::string_view line) {
  // The name runs up to the first space. With no space the argument is empty, and an empty line
  // matches no command.
  std::size_t space = line.find(' ');
  std::string_view name = line.substr(0, space);
  std::string_view argument = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);

  // The command is logged before it runs, cut to 255 characters, so even unknown or failing
  // commands appear in the log.
  JsonLine& record = logScratch();
  logRecordBegin(record, "control");
  std::array<char, 256> shown{};
  std::memcpy(shown.data(), line.data(), std::min(line.size(), shown.size() - 1));
  jsonString(record, "command", shown.data());
  logRecordWrite(record);

  // Begun here so every handler only adds fields before replyObject closes the object.
  jsonBegin(answer);
  for (const Command& command : kCommands) {
    if (command.name == name) {
      command.handler(index, argument, monotonicNs());
      return;
    }
  }
  replyError(index, "unknown command");
}

}  // namespace boxsim
