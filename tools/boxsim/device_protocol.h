// The messages between the device interposer (preloaded into the program) and boxsim: one
// fixed-size request per device call, answered by the call's result and errno, and the
// overflow counter that boxsim shares with the interposer for each DVR descriptor.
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
// (so boxsim can see how much is unread) and, for the DVR, the shared overflow counter.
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

// The page shared for one open DVR descriptor: boxsim raises the counter before and after
// it flushes the reader's buffer at an overflow (odd while flushing); the interposer fails
// the next read once when it has moved.
struct DvrOverflowPage {
  std::atomic<std::uint32_t> overflowCount;
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
inline constexpr std::size_t kOverflowPageSize = 4096;

// "<root>/run/boxsim/devices"; false when it does not fit.
bool deviceSocketPath(const char* root, std::span<char> out);

}  // namespace boxsim
