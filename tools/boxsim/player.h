// The broadcast: plays the loaded stream in a loop at a constant rate (its own, from the
// PCR, or one given in bits per second), spreading packets evenly over the ticks of the
// event loop and handing them to the demux in broadcast order. Never drops a packet: when
// boxsim falls behind it catches up, and after a long stall it starts its clock anew. Also the
// tuner's timers: the silence of the front end after a zap, and the automatic zap.
#pragma once

#include <cstddef>
#include <cstdint>

#include "json_line.h"

namespace boxsim {

inline constexpr std::uint64_t kMaxRate = 10000000000;  // 10 Gbit/s

// `rate` 0 plays at the stream's own rate; false when the stream has none, or above kMaxRate.
bool startPlayer(std::uint64_t rate, std::uint64_t nowNs);
void playerTick(std::uint64_t nowNs);
// Zaps to the service (the CA daemon announces it); with a zap gap set the front end then
// delivers nothing for that long, as during a retune: the broadcast runs on, but no packet
// reaches the demux (sections and DVR alike). False for a service without a PMT.
bool zapPlayer(std::size_t service, std::uint64_t nowNs);
// The silence after every zap in milliseconds (0 = off).
void setZapGap(std::uint32_t ms);
// A zap to the next service every `seconds` (0 = off), made by autozapTick when it is due.
void setAutozap(double seconds, std::uint64_t nowNs);
void autozapTick(std::uint64_t nowNs);
void pausePlayer();
void resumePlayer(std::uint64_t nowNs);
bool setPlayerRate(std::uint64_t rate, std::uint64_t nowNs);
void appendPlayerState(JsonLine& line);

}  // namespace boxsim
