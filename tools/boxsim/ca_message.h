// The CA PMT message the box's CA daemon sends: its style (list management, length form, the
// pieces it is written in) and its building from a service's PMT. Used by the CA daemon and
// the control socket's commands that choose a style or send a message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "stream_file.h"

namespace boxsim {

inline constexpr std::size_t kMaxCaMessage = 8192;
inline constexpr std::size_t kMaxCaCuts = 8;

// How the payload length is written: the shortest form that holds it, the short form
// (one byte, up to 127), or the long form with one (81 xx) or two (82 xx xx) length bytes.
enum class CaLengthForm : std::uint8_t { shortest, shortForm, oneByte, twoBytes };

// How a CA message is made and written. A message with cuts goes out in pieces: each cut
// is the offset where the next write starts (ascending), and the writes follow each other
// `gapMs` apart; cuts at or past the end of a message are left out.
struct CaMessageStyle {
  std::uint8_t listManagement = 3;
  CaLengthForm lengthForm = CaLengthForm::shortest;
  std::array<std::uint16_t, kMaxCaCuts> cuts{};
  std::size_t cutCount = 0;
  std::uint32_t gapMs = 100;
};

// The CA PMT message (tag, length field, payload) for a service: the style's list
// management, cmd_id 1, a 0x84 descriptor with the PMT PID, then each elementary stream as
// the PMT carries it. Returns the length; 0 when the payload does not fit the chosen
// length form or the message does not fit `out`.
std::size_t buildCaPmt(const Service& service, const CaMessageStyle& style, std::span<std::uint8_t> out);

}  // namespace boxsim
