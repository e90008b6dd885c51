// The end of a stream: the SIGTERM/SIGPIPE handler, the one cleanup routine (safe to run
// any number of times), and the removal of older instances of the program at start-up.
#pragma once

#include <sys/types.h>

#include <span>

namespace kv {

void installSignalHandlers();
// True once SIGTERM or SIGPIPE has been caught.
bool signalCaught();
// Releases descriptors, memory and the log; after a signal, first writes the line
// "sighandler" that the handler itself could not write safely.
void cleanup();

// Process ids whose command line's first word contains `text`, in /proc order; the rest of
// `found` is unused. Returns how many were found (at most found.size()).
std::size_t findProcesses(const char* text, std::span<pid_t> found);
void killProcess(pid_t pid);
void killOtherInstances();

}  // namespace kv
