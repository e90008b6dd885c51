// The end of a stream: the handler of the signals that end it (SIGTERM from a newer instance,
// SIGPIPE when the client has gone, and those an operator may send) and the one cleanup
// routine, safe to run any number of times.
#pragma once

#include "service/demux_entry.h"

namespace kv {

void installSignalHandlers();
// True once one of the ending signals has been caught.
bool signalCaught();
// The live stream's socket for new viewers (several viewers): closed and unlinked first thing
// at the end, by the signal handler too, so that no request hands its client to a process that
// is ending. The file, `name` in the runtime folder `folderFd`, is unlinked only while it is
// still the one this process bound.
void holdViewerSocket(int fd, int folderFd, const char* name);
// Safe in a signal handler and any number of times.
void releaseViewerSocket();
// The live session's demux table, whose filters the signal handler closes and cleanup destroys
// (and then lets go of); the table must stay where it is until cleanup has run.
void holdDemuxTable(DemuxTable& table);
// Releases descriptors, memory and the log; after a signal, first writes the lines naming it
// and "sighandler", which the handler itself could not write safely.
void cleanup();

}  // namespace kv
