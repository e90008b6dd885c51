/*
 * Encodes and decodes the interposer's fixed-size request and reply, writing every multi-byte
 * field big-endian at a fixed offset through the put and take helpers below. A request puts op,
 * device and argument state in bytes 0–2, the record length at 4, the descriptor, flags and
 * process id at 8, 12 and 16, the request number and argument at 24 and 32, and the record at 64.
 * Bytes 3, 6–7, 20–23 and 40–63 are padding. Decoding checks the size, the enum bytes and the
 * record length before it fills the struct. A reply is two signed 32-bit words.
 */
#include "device_protocol.h"

#include <cstdio>
#include <cstring>

namespace boxsim {

namespace {

// High byte first, so 0x1234 is stored as 0x12 then 0x34.
void putU16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<std::uint8_t>(value >> 8);
  bytes[at + 1] = static_cast<std::uint8_t>(value & 0xFF);
}
void putU32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
  putU16(bytes, at, static_cast<std::uint16_t>(value >> 16));
  putU16(bytes, at + 2, static_cast<std::uint16_t>(value & 0xFFFF));
}
void putU64(std::span<std::uint8_t> bytes, std::size_t at, std::uint64_t value) {
  putU32(bytes, at, static_cast<std::uint32_t>(value >> 32));
  putU32(bytes, at + 4, static_cast<std::uint32_t>(value & 0xFFFFFFFFu));
}
// bytes[at] is promoted to int before the shift, so the high byte survives the shift and the cast
// keeps the 16 bits.
std::uint16_t takeU16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}
std::uint32_t takeU32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(takeU16(bytes, at)) << 16 | takeU16(bytes, at + 2);
}
std::uint64_t takeU64(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint64_t>(takeU32(bytes, at)) << 32 | takeU32(bytes, at + 4);
}

}  // namespace

void encodeRequest(const DeviceRequest& request, std::span<std::uint8_t, kRequestSize> out) {
  // Zeroes the padding so that the same request always produces the same bytes.
  std::memset(out.data(), 0, out.size());
  out[0] = static_cast<std::uint8_t>(request.op);
  out[1] = static_cast<std::uint8_t>(request.device);
  out[2] = static_cast<std::uint8_t>(request.argumentState);
  putU16(out, 4, request.recordLength);
  // A negative descriptor travels as its two's-complement bits. decodeRequest casts them back, so
  // -1 goes out as 0xFFFFFFFF and returns as -1.
  putU32(out, 8, static_cast<std::uint32_t>(request.programFd));
  putU32(out, 12, request.openFlags);
  putU32(out, 16, request.processId);
  putU64(out, 24, request.request);
  putU64(out, 32, request.argument);
  // All kMaxRecordSize bytes go out whatever recordLength says; the length tells the receiver how
  // many of them matter.
  std::memcpy(out.data() + 64, request.record.data(), kMaxRecordSize);
}

bool decodeRequest(std::span<const std::uint8_t> in, DeviceRequest& request) {
  // Only an exact-size message is accepted, so a short or long one never reaches the field reads.
  if (in.size() != kRequestSize) return false;
  // Only the declared enumerators pass: op 1–3, device 1–2 and argument state 0–2. Anything else
  // is refused before the casts below could make an out-of-range enum value.
  if (in[0] < 1 || in[0] > 3 || in[1] < 1 || in[1] > 2 || in[2] > 2) return false;
  request.op = static_cast<DeviceOp>(in[0]);
  request.device = static_cast<DeviceKind>(in[1]);
  request.argumentState = static_cast<ArgumentState>(in[2]);
  request.recordLength = takeU16(in, 4);
  // A length beyond the record array is refused, so code that trusts recordLength cannot index
  // past it.
  if (request.recordLength > kMaxRecordSize) return false;
  request.programFd = static_cast<std::int32_t>(takeU32(in, 8));
  request.openFlags = takeU32(in, 12);
  request.processId = takeU32(in, 16);
  request.request = takeU64(in, 24);
  request.argument = takeU64(in, 32);
  std::memcpy(request.record.data(), in.data() + 64, kMaxRecordSize);
  return true;
}

// No memset here, because the two words cover all 8 bytes.
void encodeReply(const DeviceReply& reply, std::span<std::uint8_t, kReplySize> out) {
  putU32(out, 0, static_cast<std::uint32_t>(reply.result));
  putU32(out, 4, static_cast<std::uint32_t>(reply.error));
}

bool decodeReply(std::span<const std::uint8_t> in, DeviceReply& reply) {
  if (in.size() != kReplySize) return false;
  reply.result = static_cast<std::int32_t>(takeU32(in, 0));
  reply.error = static_cast<std::int32_t>(takeU32(in, 4));
  return true;
}

bool deviceSocketPath(const char* root, std::span<char> out) {
  // A null root gives "/run/boxsim/devices".
  int n = std::snprintf(out.data(), out.size(), "%s/run/boxsim/devices", root ? root : "");
  // snprintf returns the length it needed, so a value equal to or above the buffer size means the
  // path was cut.
  return n > 0 && static_cast<std::size_t>(n) < out.size();
}

}  // namespace boxsim
