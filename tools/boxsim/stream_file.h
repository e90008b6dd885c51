// The broadcast as loaded from a transport stream file: its packets (kept in memory once),
// the services found in its PAT with their PMT sections and SDT names, its own rate from
// the PCR, and the rewrite that makes each lap follow the one before seamlessly: continuity
// counters, and (for a stream with a PCR) PCR, PTS and DTS moved on by the lap's duration.
// Loaded by boxsim's start-up; read by the broadcast player and the CA daemon; the control
// socket changes PMT versions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ts.h"

namespace boxsim {

inline constexpr std::size_t kMaxServices = 64;
inline constexpr std::size_t kMaxPmtSize = 1024;

struct Service {
  std::uint16_t programNumber = 0;
  std::uint16_t pmtPid = 0;
  std::array<char, 64> name{};
  std::array<std::uint8_t, kMaxPmtSize> pmtSection{};
  std::size_t pmtLength = 0;
};

// Reads the file, finds its services and measures its rate; false (with a line on standard
// error) when it holds no packets or no service with a PMT.
bool loadStream(const char* path);

std::span<Packet> streamPackets();
std::span<const Service> streamServices();
// Index into streamServices() of the service with this program number or name, or -1.
int findService(const char* programNumberOrName);
// Bits per second from the first PCR PID's first and last PCR; 0 when the file has none.
std::uint64_t streamPcrRate();
// Rewrites the packets so that the next lap continues the last one.
void advanceLap();
// Gives the service's PMT the next version (modulo 32), or `version` when it is 0..31: in
// the stored section and in every copy of it that the broadcast carries on its PMT PID,
// CRC included. Returns the number of copies rewritten, -1 for a service without a PMT.
int changePmtVersion(std::size_t serviceIndex, int version);

}  // namespace boxsim
