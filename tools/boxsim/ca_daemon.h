// The box's CA daemon: listens on a Unix stream socket and sends the current service's CA
// PMT message (built from that service's PMT) to every new connection and to all at every
// zap, in the form and pieces the control socket chose. Also the zap itself, and the raw
// sends and closes that tests ask for. Driven by boxsim's event loop and its control socket.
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

bool startCaDaemon(const char* path, std::size_t serviceIndex);
void stopCaDaemon();
void acceptCaClient();
void serveCaClient(std::uint32_t index);

// Makes the service current and announces it; false for an unknown service or one
// without a PMT.
bool zapTo(std::size_t serviceIndex);
std::size_t currentService();
// The next service with a PMT after the current one, in PAT order, wrapping.
std::size_t nextService();

// Sends bytes to every client, in the style's pieces; returns the number of clients, -1
// when the queue of pieces still to write has no room for them.
int sendCaMessage(std::span<const std::uint8_t> bytes, const CaMessageStyle& style, const char* reason);
// Writes the pieces that are due.
void caTick(std::uint64_t nowNs);
// The style of the announcements at connects and zaps (by default list management 3, the
// shortest length form, one write).
void setCaStyle(const CaMessageStyle& style);
const CaMessageStyle& caStyle();
int closeCaClients();
int caClientCount();
// Off: the daemon stays silent on connects and zaps (a box in standby).
void setCaAnnounce(bool announce);
// Off: nothing listens on the socket path, so connects fail.
bool setCaListening(bool listening);

}  // namespace boxsim
