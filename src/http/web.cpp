/*
 * Builds the answers for a browser's paths. kWebPaths ties each path name to the port mode that
 * serves it, its file in the share folder if it has one, and its content type; webPathOf and
 * webAnswer both look rows up there. No body is copied into the Request: static files are mapped,
 * and the status and the recordings page are written into file-scope buffers that the next answer
 * of the same kind overwrites, so a body stays valid only until then. The recordings page marks a
 * recording playable after probing its first packets for a PAT, then that program's PMT, then a
 * video stream type.
 */
#include "http/web.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "config/config.h"
#include "config/log.h"
#include "config/percent_encoding.h"
#include "config/runtime_folder.h"
#include "config/text_out.h"
#include "config/text_view.h"
#include "psi/bytes.h"
#include "psi/pmt_loop.h"
#include "psi/stream_kind.h"
#include "psi/ts_reader.h"
#include "recordings/listing.h"
#include "recordings/recording.h"

#ifndef KV_WEB_DIR
// The share folder's path, which rootedPath adjusts before a file name is joined to it.
#define KV_WEB_DIR "/usr/share/kalvinter/web"
#endif

namespace kv {
namespace {

// The transport stream packet size: the probe walks the bytes in whole steps of it.
constexpr std::size_t kPacket = 188;
// 1 << 20 = 1048576 bytes, the largest static file mapped and sent.
constexpr std::size_t kStaticFileMax = 1 << 20;
// The most of the status file read; a read that fills all of it is taken as cut off and not
// served.
constexpr std::size_t kStatusMax = 16384;
// The start of a recording searched for its PAT and PMT.
constexpr std::size_t kVideoSearchBytes = kPacket * 256;
// The status body when no live instance can be shown.
constexpr const char* kNotStreaming = "{\"streaming\":false}\n";
constexpr std::uint8_t kPatTableId = 0x00;
constexpr std::uint8_t kPmtTableId = 0x02;
constexpr std::size_t kSectionHeaderBytes = 3;  // table_id, section_length
// section_length is the low 12 bits of the two bytes after table_id.
constexpr std::uint16_t kSectionLengthMask = 0x0FFF;
// A PID is 13 bits.
constexpr std::uint16_t kPidMask = 0x1FFF;
// The fixed part of a PAT or PMT section with its CRC_32: the least either may be.
constexpr std::size_t kShortestSection = 12;
// The bytes before the first program entry: these are skipped and the CRC_32 is left off the end.
constexpr std::size_t kPatHeaderBytes = 8;  // up to last_section_number
constexpr std::size_t kPatEntryBytes = 4;   // program_number, PID

// Which port a row answers on: live for the live mode, file for any other mode, both for either.
enum class Served : std::uint8_t { live, file, both };

struct WebRow {
  std::string_view name;
  // Compared with the mode in webPathOf to choose between the two rows named "watch".
  Served served;
  WebPath path;
  const char* file;  // in the share folder; nullptr: made here
  // Sent as Content-Type; empty for the favicon, which is answered 404.
  const char* type;
};

// Each WebPath except none has exactly one row; the order matters only in that "watch" comes
// before "watch.js", and the delimiter check in webPathOf keeps the shorter name from taking the
// longer.
constexpr std::array<WebRow, 7> kWebPaths = {{
    {"watch", Served::live, WebPath::livePage, "watch.html", "text/html; charset=utf-8"},
    {"watch", Served::file, WebPath::recordingsPage, nullptr, "text/html; charset=utf-8"},
    {"mpegts.js", Served::both, WebPath::playerScript, "mpegts.js", "text/javascript"},
    {"recordings.js", Served::file, WebPath::recordingsScript, "recordings.js", "text/javascript"},
    {"watch.js", Served::both, WebPath::watchScript, "watch.js", "text/javascript"},
    {"status.json", Served::live, WebPath::status, nullptr, "application/json"},
    // Asked for by browsers on their own: on the live port it would take the stream.
    {"favicon.ico", Served::both, WebPath::favicon, nullptr, ""},
}};

// Finds the row by its path.
const WebRow& rowOf(WebPath path) {
  return *std::find_if(kWebPaths.begin(), kWebPaths.end(), [path](const WebRow& row) { return row.path == path; });
}

// The recordings page is built here; its text is the response body, so it must outlive the
// Request.
std::array<char, 1 << 20> pageText{};
std::array<char, kStatusMax> statusText{};
// Shared by every isH264 call: each probe overwrites the previous recording's start.
std::array<std::uint8_t, kVideoSearchBytes> recordingStart{};

// Writes the formatted header lines into the request; vsnprintf cuts at the buffer's size and
// still ends with a NUL.
__attribute__((format(printf, 2, 3))) void setHeaderLines(Request& request, const char* format, ...) {
  va_list values;
  va_start(values, format);
  std::vsnprintf(request.headerLines.data(), request.headerLines.size(), format, values);
  va_end(values);
}

// Content-Length is the body's size even for HEAD, which gets the header alone: the body span is
// attached only for GET.
Request okWithBody(const WebRow& row, std::span<const char> body, bool head, const char* caching) {
  Request request;
  request.answer = Answer::ok;
  setHeaderLines(request, "Content-Type: %s\r\nContent-Length: %zu\r\nCache-Control: %s\r\n", row.type, body.size(), caching);
  if (!head) request.body = body;
  return request;
}

Request notFound() {
  Request request;
  request.answer = Answer::notFound;
  return request;
}

// A file of the share folder, mapped whole: the process ends once it is sent.
Request staticFileAnswer(const WebRow& row, bool head) {
  // The share folder's path joined to the row's file name, cut at 511 characters by snprintf.
  std::array<char, 512> path{};
  std::snprintf(path.data(), path.size(), "%s/%s", rootedPath(KV_WEB_DIR), row.file);
  // O_NOFOLLOW refuses a symlink at the last step, and O_NONBLOCK keeps open from waiting on a
  // FIFO; the S_ISREG check that follows then refuses anything that is not a regular file.
  const int fd = open(path.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  struct stat status {};
  // An empty file is refused as well as one above kStaticFileMax, so mmap is never asked for zero
  // bytes.
  if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0 ||
      static_cast<std::size_t>(status.st_size) > kStaticFileMax) {
    logMessage("cannot open %s: %s\n", path.data(), fd < 0 ? std::strerror(errno) : "not a regular file of at most 1 MB");
    if (fd >= 0) close(fd);
    return notFound();
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping stays valid after the descriptor is closed.
  close(fd);
  if (mapped == MAP_FAILED) {
    logMessage("cannot map %s: %s\n", path.data(), std::strerror(errno));
    return notFound();
  }
  logMessage("web: %s, %zu bytes\n", row.file, size);
  // The page and the player change only with the program; a day is a fair time to keep them.
  return okWithBody(row, {static_cast<const char*>(mapped), size}, head, "max-age=86400");
}

// The "pid" the writer puts first in the status.
std::optional<int> statusWriter(std::string_view text) {
  // Only the first occurrence of the key is read: for text such as {"pid":4321,...} the result is
  // 4321, and a missing key, an unreadable number or a value of zero or less gives none.
  constexpr std::string_view kKey = "\"pid\":";
  const std::size_t at = text.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::int32_t pid = 0;
  if (!scanInteger(after(text, at + kKey.size()), pid) || pid <= 0) return std::nullopt;
  return pid;
}

// Whether the process that wrote the status still runs as this program: one killed outright
// leaves its file behind.
bool isRunningInstance(int pid) {
  std::array<char, 64> path{};
  // The kernel's command line of the process, with its arguments separated by NULs.
  std::snprintf(path.data(), path.size(), "/proc/%d/cmdline", pid);
  const int fd = open(path.data(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, 256> command{};
  // One byte short of the zeroed array, so the text read always ends with a NUL.
  const ssize_t got = read(fd, command.data(), command.size() - 1);
  close(fd);
  if (got <= 0) return false;
  // Built from the C string, so it stops at the first NUL and only the first argument is searched;
  // a PID reused by some other program does not count.
  const std::string_view firstWord{command.data()};
  return firstWord.find("kalvinter") != std::string_view::npos;
}

// The status as the streaming instance wrote it last; "not streaming" without a file of this
// user, or when its writer has gone. Never waits on the stream.
std::span<const char> readStatus() {
  const std::string_view idle{kNotStreaming};
  // Each early return hands back the static idle text rather than the buffer.
  const int folder = openRuntimeFolder();
  if (folder < 0) return {idle.data(), idle.size()};
  const int fd = openat(folder, kStatusFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  close(folder);
  if (fd < 0) return {idle.data(), idle.size()};
  struct stat status {};
  std::size_t length = 0;
  // A file owned by another user is read as empty and so leads to the idle answer.
  if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid()) {
    const ssize_t got = read(fd, statusText.data(), statusText.size());
    if (got > 0) length = static_cast<std::size_t>(got);
  }
  close(fd);
  const std::string_view text{statusText.data(), length};
  const std::optional<int> writer = statusWriter(text);
  // Idle when nothing was read, when the read filled the whole buffer and may be cut off, when no
  // writer PID is found, or when that process no longer runs this program.
  if (length == 0 || length == statusText.size() || !writer || !isRunningInstance(*writer)) return {idle.data(), idle.size()};
  return {statusText.data(), length};
}

// The page's text: names HTML-escaped, URL paths percent-encoded.
void appendEscaped(TextOut& page, std::string_view text) {
  // The escaping writes straight into the page's remaining room; what happens when it does not fit
  // is up to TextOut.
  page.appendWith([&](std::span<char> rest) { return htmlEscape(text, rest); });
}
void appendEncoded(TextOut& page, std::string_view text) {
  page.appendWith([&](std::span<char> rest) { return percentEncode(text, true, rest); });
}

// The page up to the rows' table body; the rows and then kRecordingsTail complete it.
constexpr std::string_view kRecordingsHead =
    "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n<title>Recordings</title>\n"
    "<link rel=\"icon\" href=\"data:,\">\n<style>\n"
    "body{font-family:sans-serif;margin:0;background:#111;color:#eee}main{max-width:60em;margin:auto;padding:1em}\n"
    "a{color:#8cf}table{border-collapse:collapse;width:100%}td,th{padding:.35em .5em;text-align:left;"
    "border-bottom:1px solid #333}\n#player{display:none;margin-bottom:1em}#player.on{display:block}"
    "video{width:100%;background:#000;aspect-ratio:16/9}\n#seek{width:100%}.note{color:#fb8}\n"
    "</style></head><body><main>\n<h1>Recordings</h1>\n"
    "<div id=\"player\"><h2 id=\"playing\"></h2><video id=\"video\" playsinline></video>\n"
    "<input id=\"seek\" type=\"range\" min=\"0\" max=\"1000\" value=\"0\" aria-label=\"position\">"
    "<span id=\"position\">0:00</span> / <span id=\"length\">0:00</span> <button id=\"pause\">Pause</button></div>\n"
    "<p>All of them for VLC or Kodi: <a href=\"/playlist.m3u\">playlist.m3u</a></p>\n"
    "<table><thead><tr><th>Title</th><th>Duration</th><th>Date</th><th>Size</th><th></th></tr></thead><tbody>\n";
// Loads the player script, the shared watch script and the recordings script, all three served on
// the file port.
constexpr std::string_view kRecordingsTail =
    "</tbody></table>\n</main>\n<script src=\"/mpegts.js\"></script>\n<script src=\"/watch.js\"></script>\n"
    "<script src=\"/recordings.js\"></script>\n"
    "</body></html>\n";
// Room kept for the tail when rows are cut off.
constexpr std::size_t kTailRoom = 512;

// Whether the recording's first video stream has the one stream type the browser player is offered
// for.
bool isH264(int rootFd, std::string_view path) {
  std::array<char, kFilePathMax + 1> name{};
  // The path is copied into a zeroed buffer one byte longer than kFilePathMax, so it is
  // NUL-terminated even when cut.
  std::memcpy(name.data(), path.data(), std::min(path.size(), static_cast<std::size_t>(kFilePathMax)));
  const int fd = openat(rootFd, name.data(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // Reads at most 188 * 256 = 48128 bytes from the start; a shorter file is probed in the whole
  // packets it has.
  const ssize_t got = pread(fd, recordingStart.data(), recordingStart.size(), 0);
  close(fd);
  if (got <= 0) return false;
  const std::optional<std::uint8_t> type = firstVideoStreamType({recordingStart.data(), static_cast<std::size_t>(got)});
  return type && *type == 0x1B;
}

// One table row; the path is percent-encoded into each of its three URLs, and the title is
// HTML-escaped.
void appendRecordingRow(TextOut& page, int rootFd, const RecordingItem& item) {
  const bool playable = isH264(rootFd, item.path);
  page.append("<tr data-url=\"/");
  appendEncoded(page, item.path);
  page.format("\" data-seconds=\"%lld\" data-size=\"%lld\"><td class=\"title\">", static_cast<long long>(item.seconds),
              static_cast<long long>(item.size));
  appendEscaped(page, item.title);
  // A negative length means unknown and shows as "?"; otherwise, for example, 3725 seconds shows
  // as 1:02:05.
  if (item.seconds >= 0) {
    page.format("</td><td>%lld:%02lld:%02lld</td><td>", static_cast<long long>(item.seconds / 3600),
                static_cast<long long>(item.seconds / 60 % 60), static_cast<long long>(item.seconds % 60));
  } else {
    page.append("</td><td>?</td><td>");
  }
  std::array<char, 32> date{};
  const auto modified = static_cast<time_t>(item.modified);
  tm local{};
  // When localtime_r fails the date stays the zeroed array, so an empty cell is written.
  if (localtime_r(&modified, &local) != nullptr) std::strftime(date.data(), date.size(), "%Y-%m-%d %H:%M", &local);
  if (item.size >= 0) {
    // Decimal megabytes with one place: 1234567 bytes shows as 1.2 MB.
    page.format("%s</td><td>%.1f MB</td><td>", date.data(), static_cast<double>(item.size) / 1e6);
  } else {
    page.format("%s</td><td>?</td><td>", date.data());
  }
  if (playable) {
    page.append("<button class=\"play\">Play</button> ");
  } else {
    page.append("<span class=\"note\">not H.264, a browser cannot show it</span> ");
  }
  page.append("<a class=\"vlc\" type=\"video/mp2t\" href=\"/");
  appendEncoded(page, item.path);
  page.append("\">VLC</a> <a class=\"download\" download href=\"/");
  appendEncoded(page, item.path);
  page.append("\">Download</a></td></tr>\n");
}

Request recordingsPageAnswer(const WebRow& row, bool head) {
  // Without a fileroot there is nothing to list, and the page is answered 404.
  if (config().fileroot[0] == '\0') {
    logMessage("request refused: no page of recordings without fileroot\n");
    return notFound();
  }
  TextOut page{pageText};
  page.append(kRecordingsHead);
  const RecordingListing listing = listRecordings(config().fileroot.data());
  std::size_t listed = 0;
  // A listing whose root could not be opened gives the head and tail with no rows.
  for (std::size_t i = 0; listing.rootFd >= 0 && i < listing.count; ++i) {
    const std::size_t before = page.length;
    appendRecordingRow(page, listing.rootFd, recordingItem(listing, i));
    // A row that filled the page or left less than kTailRoom is taken back to where it began, and
    // full is cleared so the tail can still be appended; no further rows are tried.
    if (page.full || page.length + kTailRoom > pageText.size()) {
      page.length = before;
      page.full = false;
      break;
    }
    ++listed;
  }
  closeRecordings(listing);
  page.append(kRecordingsTail);
  logMessage("web: page of %zu recordings\n", listed);
  // Rows cut off here and recordings the listing itself could not hold are logged together: count
  // 300, leftOut 5 and listed 250 logs 55.
  if (listing.count + listing.leftOut > listed) {
    logMessage("web: %zu more recordings left out, the page is full\n", listing.count + listing.leftOut - listed);
  }
  return okWithBody(row, {pageText.data(), page.length}, head, "no-cache");
}

// The section that starts in this packet (payload_unit_start_indicator, no scrambling), when it
// ends in it too.
std::optional<std::span<const std::uint8_t>> sectionIn(std::span<const std::uint8_t> packet) {
  // Only a section that starts in this packet can be read here, and a scrambled payload cannot be
  // read at all.
  const TsReader fields(packet);
  if (!fields.unitStart() || fields.scrambling() != 0 || !fields.hasPayload()) return std::nullopt;
  ByteReader payload(packet.subspan(fields.payloadOffset()));
  // pointer_field gives the bytes to skip before the section begins.
  payload.skip(payload.u8());  // pointer_field
  // A copy reads table_id and section_length, so payload still points at the section's first byte
  // when the whole section is taken.
  ByteReader header = payload;
  header.u8();  // table_id
  // Three header bytes plus the 12-bit length: a section_length of 13 gives a section of 16 bytes.
  const std::size_t length = kSectionHeaderBytes + (header.u16() & kSectionLengthMask);
  const std::span<const std::uint8_t> section = payload.bytes(length);
  // None when the section runs past the packet or is shorter than the fixed part with its CRC, so
  // callers may read its first byte and its header.
  if (!payload.ok() || length < kShortestSection) return std::nullopt;
  return section;
}

// The PMT PID of the first program other than the network's (program_number 0).
std::optional<std::uint16_t> firstProgramPmtPid(std::span<const std::uint8_t> pat) {
  if (pat.size() < kPatHeaderBytes + kSectionCrcBytes) return std::nullopt;
  // Only the entries between the fixed header and the CRC_32 are read, four bytes each; a trailing
  // partial entry is ignored.
  ByteReader entries(pat.subspan(kPatHeaderBytes, pat.size() - kPatHeaderBytes - kSectionCrcBytes));
  while (entries.remaining() >= kPatEntryBytes) {
    const std::uint16_t programNumber = entries.u16();
    const std::uint16_t pmtPid = entries.u16() & kPidMask;
    // Program 0 names the network PID, not a PMT, so it is passed over.
    if (programNumber != 0) return pmtPid;
  }
  return std::nullopt;
}

// The stream_type of the PMT's first video stream, among the entries whose fixed bytes come
// before the CRC_32.
std::optional<std::uint8_t> videoStreamTypeIn(std::span<const std::uint8_t> pmt) {
  const StreamRules rules{.source = StreamSource::pmt, .modernStreams = true};
  PmtLoop loop(pmt);
  PmtEntry entry;
  // An entry is used only when its fixed bytes and the CRC_32 still fit in the section; iteration
  // stops at the first that does not.
  while (loop.next(entry) && entry.offset + kPmtEntryFixedBytes + kSectionCrcBytes <= pmt.size()) {
    if (classifyStream(rules, entry.streamType, entry.pid, entry.descriptors) == StreamKind::video) return entry.streamType;
  }
  return std::nullopt;
}

}  // namespace

WebPath webPathOf(std::string_view target, SourceMode mode) {
  for (const WebRow& row : kWebPaths) {
    // A live row answers only in live mode, a file row only in the other modes, a both row in
    // either.
    const bool servedHere = row.served == Served::both || (row.served == Served::live) == (mode == SourceMode::live);
    if (!servedHere || !target.starts_with(row.name)) continue;
    if (target.size() == row.name.size()) return row.path;
    const char next = target[row.name.size()];
    // The name must end the target or be followed by a blank, a query or a line end: for "watch.js
    // HTTP/1.1" the "watch" row fails on the "." and the loop goes on to the "watch.js" row.
    if (next == ' ' || next == '?' || next == '\r' || next == '\n') return row.path;
  }
  return WebPath::none;
}

Request webAnswer(WebPath path, bool head) {
  const WebRow& row = rowOf(path);
  switch (path) {
    case WebPath::status:
      // The status must never be cached, since it changes as the stream runs.
      return okWithBody(row, readStatus(), head, "no-store");
    case WebPath::recordingsPage:
      return recordingsPageAnswer(row, head);
    case WebPath::livePage:
    case WebPath::playerScript:
    case WebPath::recordingsScript:
    case WebPath::watchScript:
      return staticFileAnswer(row, head);
    case WebPath::favicon:
    // favicon is answered 404 so that a browser's own request neither takes a stream nor is served
    // a file.
    case WebPath::none:
      break;
  }
  return notFound();
}

std::optional<std::uint8_t> firstVideoStreamType(std::span<const std::uint8_t> bytes) {
  std::optional<std::uint16_t> pmtPid;
  // Only whole packets are examined; a trailing part of one is ignored.
  for (std::size_t at = 0; at + kPacket <= bytes.size(); at += kPacket) {
    const std::span<const std::uint8_t> packet = bytes.subspan(at, kPacket);
    const TsReader fields(packet);
    // A packet without the sync byte ends the search: the bytes are not taken as a stream in step.
    if (!fields.synced()) return std::nullopt;
    const std::uint16_t pid = fields.pid();
    // Until a PAT has named the PMT PID, pmtPid is empty and only PID 0 is looked at.
    if (pid != 0 && pid != pmtPid) continue;
    const std::optional<std::span<const std::uint8_t>> section = sectionIn(packet);
    if (!section) continue;
    if (pid == 0 && (*section)[0] == kPatTableId) {
      // A later PAT with a program replaces the PMT PID learned from an earlier one.
      if (const std::optional<std::uint16_t> named = firstProgramPmtPid(*section)) pmtPid = named;
    } else if (pid == pmtPid && (*section)[0] == kPmtTableId) {
      // The first PMT found decides: when it has no video stream the answer is none, and no later
      // PMT is tried.
      return videoStreamTypeIn(*section);
    }
  }
  return std::nullopt;
}

// For example "a<b" becomes "a&lt;b" with length 6; empty text gives 0, and output that does not
// fit gives none.
std::optional<std::size_t> htmlEscape(std::string_view text, std::span<char> out) {
  std::size_t length = 0;
  for (const char c : text) {
    std::string_view piece{&c, 1};
    switch (c) {
      case '&': piece = "&amp;"; break;
      case '<': piece = "&lt;"; break;
      case '>': piece = "&gt;"; break;
      case '"': piece = "&quot;"; break;
      case '\'': piece = "&#39;"; break;
      default: break;
    }
    // length never exceeds out.size(), so the room left cannot underflow.
    if (piece.size() > out.size() - length) return std::nullopt;
    std::memcpy(out.data() + length, piece.data(), piece.size());
    length += piece.size();
  }
  return length;
}

}  // namespace kv
