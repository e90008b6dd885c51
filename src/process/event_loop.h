// The one loop of the process: builds the descriptor sets the stream asks for, waits in one
// select no longer than the live session's deadline and the pacing allow, then dispatches what
// became ready. Entered at the end of start-up; returns the exit status 0 after the end sequence.
#pragma once

#include "process/live_session.h"

namespace kv {

// In file mode the session stays unused.
int runEventLoop(LiveSession& session);

}  // namespace kv
