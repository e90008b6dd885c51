// The box's CA daemon: listens on a Unix stream socket and sends the current service's CA
// PMT message (built from that service's PMT) to every new connection and to all at every
// zap, in the form and pieces the control socket chose (ca_message builds it). Also the zap
// itself, and the raw sends and closes that tests ask for. Driven by boxsim's event loop and its control socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ca_message.h"

namespace boxsim {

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
