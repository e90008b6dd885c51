// Explicit big-endian access to byte formats (TS packets, PSI sections, CA PMT messages).
// Owned by psi; used by psi and by the CA PMT reader (service). The getters and putters take
// the span they may touch and an offset; the caller guarantees offset + width <= size (checked
// by an assert in debug builds). ByteReader is the checked alternative for walking a message.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kv {

inline std::uint8_t get8(std::span<const std::uint8_t> bytes, std::size_t offset) {
  assert(offset < bytes.size());
  return bytes[offset];
}

inline std::uint16_t get16(std::span<const std::uint8_t> bytes, std::size_t offset) {
  assert(offset + 2 <= bytes.size());
  return static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

inline std::uint32_t get32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  assert(offset + 4 <= bytes.size());
  return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
         (std::uint32_t{bytes[offset + 2]} << 8) | std::uint32_t{bytes[offset + 3]};
}

inline void put8(std::span<std::uint8_t> bytes, std::size_t offset, std::uint8_t value) {
  assert(offset < bytes.size());
  bytes[offset] = value;
}

inline void put16(std::span<std::uint8_t> bytes, std::size_t offset, std::uint16_t value) {
  assert(offset + 2 <= bytes.size());
  bytes[offset] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
  bytes[offset + 1] = static_cast<std::uint8_t>(value & 0xFF);
}

inline void put32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) {
  assert(offset + 4 <= bytes.size());
  bytes[offset] = static_cast<std::uint8_t>((value >> 24) & 0xFF);
  bytes[offset + 1] = static_cast<std::uint8_t>((value >> 16) & 0xFF);
  bytes[offset + 2] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
  bytes[offset + 3] = static_cast<std::uint8_t>(value & 0xFF);
}

// A cursor over received bytes. Every read past the real end of the data returns 0, reads
// nothing and sets a sticky error flag, so a parser reads its fields in order and checks ok()
// once at the end (or before it trusts a value it is about to use as a length or offset).
class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::uint8_t u8() {
    if (!has(1)) return 0;
    std::uint8_t value = data_[pos_];
    pos_ += 1;
    return value;
  }
  std::uint16_t u16() {
    if (!has(2)) return 0;
    std::uint16_t value = get16(data_, pos_);
    pos_ += 2;
    return value;
  }
  std::uint32_t u24() {
    if (!has(3)) return 0;
    std::uint32_t value = (std::uint32_t{data_[pos_]} << 16) |
                          (std::uint32_t{data_[pos_ + 1]} << 8) | std::uint32_t{data_[pos_ + 2]};
    pos_ += 3;
    return value;
  }
  std::uint32_t u32() {
    if (!has(4)) return 0;
    std::uint32_t value = get32(data_, pos_);
    pos_ += 4;
    return value;
  }
  // The next `count` bytes; an empty span (and the error flag) when fewer are left.
  std::span<const std::uint8_t> bytes(std::size_t count) {
    if (!has(count)) return {};
    std::span<const std::uint8_t> part = data_.subspan(pos_, count);
    pos_ += count;
    return part;
  }
  void skip(std::size_t count) {
    if (has(count)) pos_ += count;
  }
  // A reader over the next `count` bytes (a length-prefixed part), which this one steps over.
  ByteReader sub(std::size_t count) {
    ByteReader part(bytes(count));
    if (failed_) part.failed_ = true;
    return part;
  }

  std::size_t offset() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }
  bool atEnd() const { return pos_ == data_.size(); }
  bool ok() const { return !failed_; }

 private:
  bool has(std::size_t count) {
    if (failed_ || count > data_.size() - pos_) {
      failed_ = true;
      return false;
    }
    return true;
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace kv
