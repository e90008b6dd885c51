// The messages between the device interposer (preloaded into the program) and boxsim: one
// fixed-size request per device call, answered by the call's result and errno, and the
// overflow flag that boxsim shares with the interposer for each device descriptor.
// Used by the interposer library and by boxsim's device server.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace boxsim {

enum class DeviceOp : std::uint8_t { open = 1, ioctl = 2, close = 3 };
enum class DeviceKind : std::uint8_t { demux = 1, dvr = 2 };
// Whether the interposer could copy the record an address points to.
enum class ArgumentState : std::uint8_t { none = 0, copied = 1, unreadable = 2 };

inline constexpr std::size_t kMaxRecordSize = 44;
inline constexpr std::size_t kRequestSize = 64 + kMaxRecordSize;
inline constexpr std::size_t kReplySize = 8;
// Descriptors that travel with an open: boxsim's end, a duplicate of the program's end
// (so boxsim can see how much is unread) and the shared overflow page.
inline constexpr int kMaxPassedFds = 3;

struct DeviceRequest {
  DeviceOp op = DeviceOp::open;
  DeviceKind device = DeviceKind::demux;
  ArgumentState argumentState = ArgumentState::none;
  std::uint16_t recordLength = 0;
  std::int32_t programFd = -1;
  std::uint32_t openFlags = 0;
  std::uint32_t processId = 0;
  std::uint64_t request = 0;
  std::uint64_t argument = 0;
  std::array<std::uint8_t, kMaxRecordSize> record{};
};

struct DeviceReply {
  std::int32_t result = -1;
  std::int32_t error = 0;
};

void encodeRequest(const DeviceRequest& request, std::span<std::uint8_t, kRequestSize> out);
bool decodeRequest(std::span<const std::uint8_t> in, DeviceRequest& request);
void encodeReply(const DeviceReply& reply, std::span<std::uint8_t, kReplySize> out);
bool decodeReply(std::span<const std::uint8_t> in, DeviceReply& reply);

// The page shared for one open device descriptor. As a driver does when a descriptor's
// buffer is full, boxsim marks the overflow and from then on writes nothing more to it: it
// sets `overflowStarting`, writes one wake-up byte (so that select reports the descriptor
// at once, whatever the reader has read meanwhile) and sets `overflowMarked`. The reader's
// next read waits for the mark, throws away everything the socket holds, clears the state
// and fails with EOVERFLOW, so what follows is fresh. A read that overlapped the start is
// thrown away too. Only boxsim sets the state and only the reader clears it.
//
// The same page carries an injected read fault of a DVR reader: while `failWith` is set,
// every read fails with that errno (kFailAtEnd: returns 0 bytes, as a device at its end)
// and takes nothing; `failReads` counts the reads still to fail (kFailUntilCleared: until
// boxsim clears it). boxsim sets both, the reader counts down and clears the fault at 0.
struct DeviceOverflowPage {
  std::atomic<std::uint32_t> overflow;
  std::atomic<std::int32_t> failWith;
  std::atomic<std::uint32_t> failReads;
};
inline constexpr std::int32_t kFailNone = 0;
inline constexpr std::int32_t kFailAtEnd = -1;
inline constexpr std::uint32_t kFailUntilCleared = 0xFFFFFFFF;
inline constexpr std::uint32_t kOverflowNone = 0;
inline constexpr std::uint32_t kOverflowStarting = 1;
inline constexpr std::uint32_t kOverflowMarked = 2;
inline constexpr std::size_t kOverflowPageSize = 4096;

// "<root>/run/boxsim/devices"; false when it does not fit.
bool deviceSocketPath(const char* root, std::span<char> out);

}  // namespace boxsim
