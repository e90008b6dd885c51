// Which file a file-mode request may stream: the path taken from the URL (up to its first
// ".ts", never past a control byte), kept inside `fileroot` when that is set, and the open
// that takes regular files only, inside fileroot by descriptors. readRequest takes, confines
// and opens the path before it answers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kv {

inline constexpr int kFilePathMax = 1023;
// A request's path ends at its first ".ts".
inline constexpr std::string_view kRecordingSuffix = ".ts";

// A NUL, a line end or any other control byte ends a name taken from the URL.
bool isControlByte(char c);

// The recording a request names: as taken from the URL, then, once confined to fileroot, the
// resolved path, which starts with the resolved fileroot (`rootLength` bytes; 0 without one,
// and for the root "/", which confines nothing).
struct RecordingPath {
  std::array<char, kFilePathMax + 1> text{};  // NUL-terminated
  std::size_t length = 0;
  std::size_t rootLength = 0;
};

enum class PathOutcome : std::uint8_t {
  taken,
  noSuffix,  // the name ends (at a control byte or at the end of the text) before any ".ts"
  tooLong,   // the name does not fit the path buffer; `length` holds its length all the same
};

// The text after "GET /", with its real length (it may hold NUL bytes): the path up to and
// including the first ".ts" into `path`. No I/O: the caller logs a refusal.
PathOutcome takeFilePath(std::string_view text, RecordingPath& path);

// With `root` empty: true, and the path stays as taken. Otherwise the path is taken relative
// to `root` unless it is absolute, resolved with every symbolic link followed, and accepted
// only as a regular file inside `root` that the process may read; it then holds the resolved
// path. A path that names nothing as written is tried once more with its %XX sequences decoded
// (the playlist encodes its URLs). False, with a log line, for anything else.
bool confineToFileRoot(const char* root, RecordingPath& path);

// A descriptor for the regular file at the path, opened read-only without blocking; -1, with
// a log line, for anything else (missing, unreadable, a directory, a FIFO, a device). The
// kind is checked before the open, so no FIFO or device is ever opened. A path confined to
// fileroot is opened from the root's descriptor one folder at a time, following no symbolic
// link, and the folder it was opened from must still lie inside the root: a folder renamed
// or replaced by a link after the check never leads outside.
int openRecording(const RecordingPath& path);

}  // namespace kv
