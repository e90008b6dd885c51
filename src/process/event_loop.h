// The one loop of the process: builds the descriptor sets the stream state asks for, waits
// in one select, then dispatches what became ready or does what a timeout means.
// Entered at the end of start-up; returns the exit status 0 after the end sequence.
#pragma once

#include <sys/select.h>

namespace kv {

int runEventLoop();
// Adds fd to a set of this pass and keeps the highest descriptor ever watched.
void watchDescriptor(fd_set& set, int fd);

}  // namespace kv
