// Listening Unix sockets at a path, for the device server, the CA daemon and the control
// socket: any stale socket file is replaced, and the parent folders are made.
#pragma once

namespace boxsim {

// Returns the listening descriptor (non-blocking, close-on-exec), or -1 after a line on
// standard error.
int listenUnix(const char* path, int type);
// Makes every folder on the way to the file `path` names.
bool makeParentFolders(const char* path);

}  // namespace boxsim
