// The box's CA daemon: listens on a Unix stream socket and sends the current service's CA
// PMT message (built from that service's PMT) to every new connection and to all at every
// zap. Also the zap itself, and the raw sends and closes that tests ask for.
// Driven by boxsim's event loop and its control socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "stream_file.h"

namespace boxsim {

// The CA PMT message (tag, length field, payload) for a service: list management 3
// (only), cmd_id 1, a 0x84 descriptor with the PMT PID, then each elementary stream as
// the PMT carries it. Returns the length, 0 when the message does not fit `out`.
std::size_t buildCaPmt(const Service& service, std::span<std::uint8_t> out);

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

int sendCaRaw(std::span<const std::uint8_t> bytes);
int closeCaClients();
int caClientCount();
// Off: the daemon stays silent on connects and zaps (a box in standby).
void setCaAnnounce(bool announce);
// Off: nothing listens on the socket path, so connects fail.
bool setCaListening(bool listening);

}  // namespace boxsim
