// The message a new live request sends to the running live stream to join it: the request's URL
// keys, sent together with its client socket over the stream's Unix socket, and the one-byte
// reply. Pure: bytes in, value out; the viewers' code does the socket I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kv {

// Keys beyond this are cut off: they are only compared with the running stream's and logged.
inline constexpr std::size_t kMaxHandOffKeys = 256;
// Tag "KV", version, key length, keys.
inline constexpr std::size_t kHandOffHeaderBytes = 5;
inline constexpr std::size_t kMaxHandOffMessage = kHandOffHeaderBytes + kMaxHandOffKeys;

// The reply of the running stream.
enum class HandOffReply : std::uint8_t {
  taken = 'T',  // it serves the client from now on, answer included
  full = 'F',   // it has no room: the new request answers 503
};

struct HandOff {
  std::array<char, kMaxHandOffKeys> keys{};
  std::size_t keysLength = 0;
  std::string_view keysText() const { return {keys.data(), keysLength}; }
};

// The message for `keys` (the text after "GET /" up to its first blank or NUL, at most
// kMaxHandOffKeys bytes of it) in `out`; returns its length.
std::size_t buildHandOff(std::string_view keys, std::span<std::uint8_t, kMaxHandOffMessage> out);
// None unless the bytes are exactly one message of the current version.
std::optional<HandOff> parseHandOff(std::span<const std::uint8_t> message);

}  // namespace kv
