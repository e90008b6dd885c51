// The file sender: in file mode the recording's bytes go from the page cache to the client
// socket by sendfile, one call each time the event loop finds the socket writable, without a
// copy through the ring. Where the kernel refuses, the recording goes through the ring again.
#pragma once

#include <cstdint>

#include "buffer/client_writer.h"
#include "buffer/ring.h"
#include "buffer/source_reader.h"

namespace kv {

// A request the kernel reads into its 16-page splice pipe in one go from any file offset
// (15 pages of 4 KiB). A longer one is sent as "more to come" but for its last pipe-full, and
// where the socket fills on the way its tail waits, corked, for the next call. With the
// default send buffer that is one segment in flight (64 KiB on loopback), which a client
// acknowledges only after its delayed-ACK timer: some 40 ms for every segment.
inline constexpr std::int32_t kFileSendChunk = 61440;
// The most one pass sends, as the client writer does (four chunks, then it yields to the read
// that is always due in file mode). Asked only of a socket whose send buffer holds two such
// requests, where a corked tail always has segments in flight before it.
inline constexpr std::int32_t kFileSendSize = 4 * kClientChunkSize;

// How much one sendfile asks for, given the socket's send buffer as the kernel reports it
// (SO_SNDBUF, below 0 when unknown).
std::int32_t fileSendRequest(int sendBuffer);

// What the file sender keeps between calls; the event loop holds it for the process.
struct FileSender {
  // A failed sendfile sends nothing and leaves the file offset alone, so a refused one can be
  // followed by reads from the same byte on.
  bool refused = false;
  // Taken from the socket at the first send (0 until then).
  std::int32_t request = 0;
  // Bytes sent since the last `buffersize` bytes: the lines that follow the ring's laps (the
  // level-1 speed lines, "buffer wrapped around") follow the laps the ring would make.
  std::int64_t sinceLap = 0;
};

// File mode, until the kernel has refused a sendfile: the client socket is written by
// sendFile, and the ring, the source reader's reads and the client writer stand aside.
bool sendingDirectly(const FileSender& sender, const SourceReader& reader);
// Whether the recording has more to give now (not at its end, not waiting to grow): the loop
// then watches the client socket for writing.
bool fileSendWanted(SourceReader& reader);
// One sendfile to the writer's socket of fileSendRequest bytes at most, no more than a byte
// range has left, counted by the source reader as a read and by the writer as a write, with
// their speed lines. EINVAL or ENOSYS (the kernel cannot send this file so) hands the
// recording back to the ring at the same byte, with one line; any other error but EAGAIN and
// EINTR ends the stream with a line.
void sendFile(FileSender& sender, const TsRing& ring, SourceReader& reader, ClientWriter& writer);

}  // namespace kv
