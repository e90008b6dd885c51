/*
 * Turns the live session's state into a JSON status and keeps it as a file in the runtime folder.
 * noteStreamStatus compares the session's zap count, PMT length and version, SDT presence and
 * version, and viewer count with what its StatusNote last recorded. Only on a change does it fill
 * a StreamStatus, format it with formatStreamStatus into one static buffer and pass the text to
 * writeStatusFile. The note also carries the open folder descriptor and the since and zapped
 * times, so the same note must be passed on every pass.
 */
#include "process/stream_status.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "config/log.h"
#include "config/text_out.h"
#include "config/runtime_folder.h"
#include "http/web.h"
#include "psi/pmt_loop.h"
#include "psi/sdt.h"
#include "psi/stream_kind.h"

namespace kv {
namespace {

// A status longer than this is not written at all: formatStreamStatus returns 0 and
// noteStreamStatus skips the file.
constexpr std::size_t kStatusTextMax = 8192;
constexpr std::uint8_t kLanguageDescriptorTag = 0x0A;
// At most this many PMT entries are listed; any after them are left out of the streams array.
constexpr int kStreamsMax = 32;

// codecName takes the first row that fits, so the order of rows that share a stream type decides
// between them.
struct CodecRow {
  std::uint8_t streamType;
  std::uint8_t descriptorTag;  // 0: any; else type 6 needs this descriptor
  const char* name;
};

// The names a person reads; the page decides by the stream type.
constexpr std::array<CodecRow, 16> kCodecs = {{
    {0x01, 0, "MPEG-1 video"},
    {0x02, 0, "MPEG-2 video"},
    {0x03, 0, "MPEG-1 audio"},
    {0x04, 0, "MPEG-2 audio"},
    {0x0F, 0, "AAC"},
    {0x11, 0, "AAC (LATM)"},
    {0x10, 0, "MPEG-4 video"},
    {0x1B, 0, "H.264"},
    {0x24, 0, "HEVC"},
    {0x81, 0, "AC-3"},
    {0x87, 0, "E-AC-3"},
    {0x06, 0x6A, "AC-3"},
    {0x06, 0x7A, "E-AC-3"},
    {0x06, 0x7B, "DTS"},
    {0x06, 0x7C, "AAC"},
    {0x06, 0x59, "subtitles"},
}};

const char* kindName(StreamKind kind) {
  switch (kind) {
    case StreamKind::video: return "video";
    case StreamKind::audio: return "audio";
    case StreamKind::subtitles: return "subtitles";
    case StreamKind::teletext: return "teletext";
    case StreamKind::other: break;
  }
  return "other";
}

// No fitting row gives an empty name, shown as "codec":"". For example, stream type 0x06 without
// any of the listed descriptors.
const char* codecName(const PmtEntry& entry) {
  for (const CodecRow& row : kCodecs) {
    if (row.streamType != entry.streamType) continue;
    if (row.descriptorTag == 0 || hasDescriptor(entry.descriptors, row.descriptorTag)) return row.name;
  }
  return "";
}

// Only the first language descriptor with at least three data bytes counts. Its first three bytes
// become the code, with each non-letter as '?'. The fourth byte stays zero, so the array is a
// terminated string for %s. Without such a descriptor the whole array is zero and prints as "".
std::array<char, 4> languageOf(const PmtEntry& entry) {
  std::array<char, 4> code{};
  ByteReader loop(entry.descriptors);
  Descriptor descriptor;
  while (nextDescriptor(loop, descriptor)) {
    if (descriptor.tag != kLanguageDescriptorTag || descriptor.data.size() < 3) continue;
    for (std::size_t i = 0; i < 3; ++i) {
      const std::uint8_t c = descriptor.data[i];
      code[i] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ? static_cast<char>(c) : '?';
    }
    break;
  }
  return code;
}

// A JSON string of the broadcast's bytes: printable ASCII, '"' and '\' escaped, control bytes
// (DVB's character table selectors) left out, anything else as '?'.
void appendJsonText(TextOut& json, std::span<const std::uint8_t> bytes) {
  json.format("\"");
  for (const std::uint8_t c : bytes) {
    if (c < 0x20) continue;
    if (c == '"' || c == '\\') json.format("\\%c", c);
    else json.format("%c", c < 0x7F ? static_cast<char>(c) : '?');
  }
  json.format("\"");
}

// Writers whose fd is -1 are not counted.
int viewerCount(std::span<const ClientWriter> writers) {
  int count = 0;
  for (const ClientWriter& writer : writers) count += writer.fd >= 0 ? 1 : 0;
  return count;
}

RepeatedLine statusFailedLines{"status not written", 5};
// Kept outside the stack because of its size; each write reuses it.
std::array<char, kStatusTextMax> statusText{};

// A new file of its own, renamed over the old one: a reader sees the old status or the new,
// never a part of one. The new file is made without following a link planted at its name.
bool writeStatusFile(StatusNote& note, std::span<const char> text) {
  // The folder is opened once and kept in the note; a failed open is tried again on the next
  // write.
  if (note.folderFd < 0) note.folderFd = openRuntimeFolder();
  if (note.folderFd < 0) return false;
  std::array<char, 32> fresh{};
  // The temporary name adds the process id, e.g. ".4321", so two instances never share a temporary
  // file.
  std::snprintf(fresh.data(), fresh.size(), "%s.%d", kStatusFileName, static_cast<int>(getpid()));
  // A leftover with this name would make the exclusive create below fail, so it is removed first.
  unlinkat(note.folderFd, fresh.data(), 0);
  const int fd = openat(note.folderFd, fresh.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    logRepeated(statusFailedLines, "status not written: %s/%s: %s\n", runtimeFolderPath(), fresh.data(), std::strerror(errno));
    return false;
  }
  const ssize_t written = write(fd, text.data(), text.size());
  // errno is saved before close can change it, for the log line below.
  const int error = errno;
  close(fd);
  // A short write counts as a failure, and || then skips the rename, so a partial status is never
  // published.
  if (written != static_cast<ssize_t>(text.size()) || renameat(note.folderFd, fresh.data(), note.folderFd, kStatusFileName) != 0) {
    logRepeated(statusFailedLines, "status not written: %s/%s: %s\n", runtimeFolderPath(), kStatusFileName,
                written != static_cast<ssize_t>(text.size()) ? std::strerror(error) : std::strerror(errno));
    // The temporary file is removed so it does not linger after a failure.
    unlinkat(note.folderFd, fresh.data(), 0);
    return false;
  }
  return true;
}

}  // namespace

std::size_t formatStreamStatus(std::span<char> out, const StreamStatus& status) {
  TextOut json{out};
  json.format("{\"streaming\":true,\"pid\":%d,\"since\":%lld,\"zaps\":%u,\"zapped\":%lld,", status.pid,
              static_cast<long long>(status.since), static_cast<unsigned>(status.zaps), static_cast<long long>(status.zapped));
  json.format("\"service\":{\"program\":%u,\"pmtpid\":%u", status.programNumber, status.pmtPid);
  // Name and provider appear only together, and only when the name is not empty.
  if (!status.name.empty()) {
    json.format(",\"name\":");
    appendJsonText(json, status.name);
    json.format(",\"provider\":");
    appendJsonText(json, status.provider);
  }
  json.format("},\"streams\":[");
  PmtLoop loop(status.pmtSection);
  PmtEntry entry;
  const StreamRules rules{.source = StreamSource::pmt, .modernStreams = true};
  // The loop stops at once when no PMT has come, at the first incomplete entry, or after
  // kStreamsMax entries. count also decides whether a comma goes before each object.
  for (int count = 0; count < kStreamsMax && !status.pmtSection.empty() && loop.next(entry) && entry.complete; ++count) {
    const StreamKind kind = classifyStream(rules, entry.streamType, entry.pid, entry.descriptors);
    json.format("%s{\"pid\":%u,\"type\":%u,\"kind\":\"%s\",\"codec\":\"%s\",\"lang\":\"%s\"}", count == 0 ? "" : ",",
                entry.pid, entry.streamType, kindName(kind), codecName(entry), languageOf(entry).data());
  }
  json.format("],\"viewers\":[");
  int listed = 0;
  // Viewers are numbered by writer index, not by their place in the list. With writers 0 and 3
  // open, the array holds viewer 0, then viewer 3.
  for (std::size_t i = 0; i < status.writers.size(); ++i) {
    if (status.writers[i].fd < 0) continue;
    json.format("%s{\"viewer\":%zu,\"bytes\":%lld}", listed++ == 0 ? "" : ",", i,
                static_cast<long long>(status.writers[i].bytesSent));
  }
  json.format("]}\n");
  // TextOut's full flag marks that some text did not fit, and such a cut object is discarded as 0.
  return json.full ? 0 : json.length;
}

void noteStreamStatus(StatusNote& note, const LiveSession& session, std::span<const ClientWriter> writers) {
  const PsiState& psi = session.psi;
  const int viewers = viewerCount(writers);
  // since is set at the first call only and then stays for the whole stream.
  if (!note.written) note.since = std::time(nullptr);
  // Bytes sent are not part of the comparison, so the byte counts in the file are those of the
  // last write that a listed change caused.
  const bool changed = !note.written || note.zaps != session.zaps || note.pmtSectionLength != psi.pmtSectionLength ||
                       note.pmtVersion != psi.pmtVersion || note.haveName != session.sdt.haveEntry ||
                       note.sdtVersion != session.sdt.version || note.viewers != viewers;
  if (!changed) return;
  // At the first call note.zaps is 0, so a session that has already zapped sets zapped here too.
  if (note.zaps != session.zaps) note.zapped = std::time(nullptr);
  // The note is updated before the write, so a skipped or failed write is not tried again until
  // something listed changes.
  note.written = true;
  note.zaps = session.zaps;
  note.pmtSectionLength = psi.pmtSectionLength;
  note.pmtVersion = psi.pmtVersion;
  note.haveName = session.sdt.haveEntry;
  note.sdtVersion = session.sdt.version;
  note.viewers = viewers;

  StreamStatus status;
  status.pid = static_cast<int>(getpid());
  status.since = note.since;
  status.zapped = note.zapped;
  status.zaps = session.zaps;
  status.programNumber = psi.programNumber;
  status.pmtPid = psi.pmtpid;
  if (psi.pmtSectionLength > 0) {
    // The span points into the session's PMT buffer, so status is used only within this call.
    status.pmtSection = std::span(psi.pmtSection).first(static_cast<std::size_t>(psi.pmtSectionLength));
  }
  if (session.sdt.haveEntry) {
    const ServiceNames names = serviceNames(session.sdt.entry);
    status.name = names.name;
    status.provider = names.provider;
  }
  status.writers = writers;
  const std::size_t length = formatStreamStatus(statusText, status);
  if (length > 0) writeStatusFile(note, {statusText.data(), length});
}

}  // namespace kv
