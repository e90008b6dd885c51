// The one loop of the process: builds the descriptor sets the stream asks for, waits in one
// select no longer than the live session's deadline and the pacing allow, then dispatches what
// became ready. Entered at the end of start-up; returns the exit status 0 after the end sequence.
#pragma once

#include <array>
#include <string_view>

#include "buffer/client_writer.h"
#include "buffer/file_sender.h"
#include "buffer/ring.h"
#include "buffer/source_reader.h"
#include "http/answer.h"
#include "process/live_session.h"
#include "process/stream_slots.h"
#include "process/viewer_stream.h"

namespace kv {

// A live stream's answer waits until the box has named a service (the first CA PMT message
// taken): a box in standby, or a CA daemon that says nothing, is answered 503, not with a 200
// that nothing follows. Until then no viewer is taken on either.
struct HeldAnswer {
  bool held = false;
  Answer answer = Answer::ok;
  std::string_view modeWord;
  const char* headerLines = "";
};

// What moves the stream's bytes, held by start-up for the whole process and passed on to those
// that use it: the ring, the source reader (with the pacing's next read), a client writer per
// client, in file mode the file sender, and with several streams allowed the slots this process
// holds.
struct StreamIo {
  TsRing ring;
  SourceReader reader;
  // writers[0] is the connection the process was started with (fd 1); with `maxviewers` above
  // 1 a live stream takes on more. A writer whose fd is -1 has no client.
  std::array<ClientWriter, kMaxRingReaders> writers{};
  FileSender sender;
  StreamSlots slots;
  HeldAnswer answer;
};

// In file mode the session and the viewers' share stay unused; so does the share with one viewer.
int runEventLoop(LiveSession& session, StreamIo& io, ViewerShare& share);

}  // namespace kv
