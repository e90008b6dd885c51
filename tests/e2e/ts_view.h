// A client's reading of a received transport stream: the packets after the HTTP answer, the
// generated PAT and PMT in them, and the continuity of every PID.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "psi/ts_reader.h"

namespace kvtest {

struct TsView {
  std::size_t index;  // packet number in the stream
  int pid;
  bool unitStart;
  int counter;
  bool payload;
  std::size_t payloadOffset;  // after the header and any adaptation field; 188 without payload
  const std::uint8_t* bytes;  // the whole packet
};

// The body after the header's empty line.
inline std::string streamBody(const std::string& received) {
  const std::size_t end = received.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : received.substr(end + 4);
}

// The packet of 188 bytes at `packet`, number `index` in its stream.
inline TsView viewOf(const std::uint8_t* packet, std::size_t index) {
  const kv::TsReader fields{std::span<const std::uint8_t>{packet, 188}};
  return {index, fields.pid(), fields.unitStart(), fields.continuityCounter(), fields.hasPayload(), fields.payloadOffset(),
          packet};
}

// Whole packets only; `aligned` tells whether every packet began with the sync byte.
inline std::vector<TsView> packetsOf(const std::string& body, bool* aligned = nullptr) {
  std::vector<TsView> packets;
  if (aligned != nullptr) *aligned = true;
  const auto* data = reinterpret_cast<const std::uint8_t*>(body.data());
  for (std::size_t at = 0; at + 188 <= body.size(); at += 188) {
    if (data[at] != kv::kTsSyncByte && aligned != nullptr) *aligned = false;
    packets.push_back(viewOf(data + at, at / 188));
  }
  return packets;
}

// The section that begins in a unit-start packet, after its pointer field, and the packet's
// bytes from there; empty when the pointer field leads out of the packet.
inline std::span<const std::uint8_t> sectionStartIn(const TsView& packet) {
  if (packet.payloadOffset >= 188) return {};
  const std::size_t start = packet.payloadOffset + 1 + packet.bytes[packet.payloadOffset];
  if (start >= 188) return {};
  return {packet.bytes + start, 188 - start};
}

// A PAT packet's version_number, program_number and PMT PID; -1 each when the packet does not
// hold the section's first entry.
struct PatView {
  int version;
  int programNumber;
  int pmtPid;
};
inline PatView patOf(const TsView& packet) {
  const std::span<const std::uint8_t> s = sectionStartIn(packet);
  if (s.size() < 12) return {-1, -1, -1};
  return {(s[5] >> 1) & 0x1F, (s[8] << 8) | s[9], ((s[10] & 0x1F) << 8) | s[11]};
}

// The elementary PIDs of a PMT section that starts in this packet and fits in it.
inline std::vector<int> pmtStreamPids(const TsView& packet) {
  const std::span<const std::uint8_t> s = sectionStartIn(packet);
  std::vector<int> pids;
  if (s.size() < 12) return pids;
  const int sectionLength = ((s[1] & 0x0F) << 8) | s[2];
  const int end = std::min(3 + sectionLength - 4, static_cast<int>(s.size()));
  for (int at = 12 + (((s[10] & 0x0F) << 8) | s[11]); at + 5 <= end; at += 5 + (((s[at + 3] & 0x0F) << 8) | s[at + 4])) {
    pids.push_back(((s[at + 1] & 0x1F) << 8) | s[at + 2]);
  }
  return pids;
}

// Where every PID's counter may start anew: nowhere, or at each new PAT version (a zap's new
// service, whose PIDs count on from wherever the broadcast had them).
enum class CounterRestart { never, atNewPatVersion };

// Packets whose counter does not follow the one before on their PID (packets without payload
// keep the counter), listed as "pid@index".
inline std::vector<std::string> continuityBreaks(const std::vector<TsView>& packets,
                                                 CounterRestart restart = CounterRestart::never) {
  std::map<int, int> last;
  std::vector<std::string> breaks;
  int patVersion = -1;
  for (const TsView& p : packets) {
    if (restart == CounterRestart::atNewPatVersion && p.pid == 0 && p.unitStart) {
      const int version = patOf(p).version;
      if (version != patVersion) last.clear();
      patVersion = version;
    }
    if (!p.payload || p.pid == 0x1FFF) continue;
    auto seen = last.find(p.pid);
    if (seen != last.end() && ((seen->second + 1) & 0x0F) != p.counter) {
      breaks.push_back(std::to_string(p.pid) + "@" + std::to_string(p.index));
    }
    last[p.pid] = p.counter;
  }
  return breaks;
}

}  // namespace kvtest
