// Process-wide state that several folders touch: the quit flag, which the signal handler sets,
// and the source and CA daemon descriptors, which it closes.
//
// What a stream keeps is otherwise a value held by its owner and passed on: the live session's
// stream state, demux table, generated PSI and connection settings, the event loop's ring (its
// memory, which also holds the request, its pointers and the readers it keeps whole), source
// reader (with the source mode start-up decides), client writers and file sender, the request's
// recording. Process-wide, besides what is here, is only what the signal handler and the one
// cleanup routine must reach, or what is read once at start-up:
// - the configuration (config/config.h): set once at start-up, constant afterwards;
// - the log and the bounds of its repeated lines (config/log.h): muted by the signal handler;
// - the pointer to the live session's demux table (process/shutdown.cpp), through which the
//   signal handler closes the filters and cleanup destroys them;
// - the caught signal and the stream holder's mark (process/shutdown.cpp, process/handover.cpp),
//   which the signal handler sets and drops;
// - memory allocated once with the program for the work of one call or one answer (a section
//   being reordered or read, a path being resolved, the password file, the playlist's text,
//   crypt_r's data and the library it was found in), which no stream value lives in.
#pragma once

namespace kv {

// Set by the signal handler, the live session, the client writer and the source reader; only the
// event loop's test reads it, so a running pass always completes.
bool quitRequested();
void requestQuit();

// -1 while none.
int sourceFd();
void setSourceFd(int fd);
int capmtFd();
void setCapmtFd(int fd);

// Back to the start values. Only tests call it: several cases in one process each start where
// a process does.
void resetProcessState();

}  // namespace kv
