// Which file a file-mode request may stream: the path taken from the URL (up to its first
// ".ts", never past a control byte), kept inside `fileroot` when that is set, and the open
// that takes regular files only. handleRequest takes the path before it answers; start-up
// opens it after the answer.
#pragma once

#include <string_view>

namespace kv {

inline constexpr int kFilePathMax = 1023;

// The text after "GET /", with its real length (it may hold NUL bytes). Fills filePath with
// the path up to and including the first ".ts"; false, with a log line, when the name ends
// (at a control byte or at the end of the text) before any ".ts", or when the path does not
// fit the path buffer.
bool takeFilePath(std::string_view text);
const char* filePath();

// With `root` empty: true, and filePath stays as taken. Otherwise filePath is taken relative
// to `root` unless it is absolute, resolved with every symbolic link followed, and accepted
// only as a regular file inside `root` that the process may read; filePath then holds the
// resolved path. A path that names nothing as written is tried once more with its %XX
// sequences decoded (the playlist encodes its URLs). False, with a log line, for anything else.
bool confineToFileRoot(const char* root);

// A descriptor for the regular file at `path`, opened read-only without blocking; -1, with
// a log line, for anything else (missing, unreadable, a directory, a FIFO, a device). The
// kind is checked before the open, so no FIFO or device is ever opened.
int openRecording(const char* path);

}  // namespace kv
