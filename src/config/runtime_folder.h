// The folder of the program's own runtime files (the stream slots, the viewers' socket, a
// status file): /run/kalvinter, under KALVINTER_ROOT when that is set. Only the program's user
// may write in it, so no other user can put or swap a name there; its files are reached
// relative to the descriptor openRuntimeFolder gives, never by looking the path up again.
#pragma once

namespace kv {

// The folder's path, KALVINTER_ROOT included; the text lives as long as the process.
const char* runtimeFolderPath();

// The folder opened (created 0700 when missing), or -1 with a log line when it is a link, no
// folder, another user's, or writable by others. The descriptor is close-on-exec; the caller
// keeps it as long as it uses files in the folder.
int openRuntimeFolder();

}  // namespace kv
