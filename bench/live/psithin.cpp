// psithin: copies a transport stream and keeps only every Nth packet of the given PIDs, putting
// a null packet in place of each other one, so the stream keeps its length and timing. The live
// benchmark uses it to play the sample broadcast fast with its PMTs as far apart as a real
// broadcast sends them.
//
//   psithin N IN.ts OUT.ts PID...
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "psi/ts_reader.h"

namespace {

constexpr std::size_t kPacketSize = 188;
constexpr std::size_t kPidCount = 0x2000;
constexpr std::size_t kMaxPids = 32;

bool parseNumber(const char* text, long low, long high, long& value) {
  char* end = nullptr;
  value = std::strtol(text, &end, 0);
  return end != text && *end == '\0' && value >= low && value <= high;
}

}  // namespace

int main(int argc, char** argv) {
  long keepEvery = 0;
  if (argc < 5 || static_cast<std::size_t>(argc - 4) > kMaxPids || !parseNumber(argv[1], 1, 1000000, keepEvery)) {
    std::fprintf(stderr, "usage: psithin N IN.ts OUT.ts PID...   (at most %zu PIDs)\n", kMaxPids);
    return 2;
  }
  std::array<bool, kPidCount> thinned{};
  for (int i = 4; i < argc; ++i) {
    long pid = 0;
    if (!parseNumber(argv[i], 0, 0x1FFE, pid)) {
      std::fprintf(stderr, "psithin: not a PID: %s\n", argv[i]);
      return 2;
    }
    thinned[static_cast<std::size_t>(pid)] = true;
  }
  FILE* in = std::fopen(argv[2], "rb");
  FILE* out = std::fopen(argv[3], "wb");
  if (in == nullptr || out == nullptr) {
    std::perror("psithin");
    return 1;
  }
  std::array<long, kPidCount> seen{};
  std::array<std::uint8_t, kPacketSize> packet;
  std::array<std::uint8_t, kPacketSize> nullPacket;
  nullPacket.fill(0xFF);
  nullPacket[0] = 0x47;
  nullPacket[1] = 0x1F;
  nullPacket[2] = 0xFF;
  nullPacket[3] = 0x10;
  while (std::fread(packet.data(), 1, kPacketSize, in) == kPacketSize) {
    const std::size_t pid = kv::TsReader{packet}.pid();
    const bool keep = !thinned[pid] || seen[pid]++ % keepEvery == 0;
    if (std::fwrite(keep ? packet.data() : nullPacket.data(), 1, kPacketSize, out) != kPacketSize) {
      std::perror("psithin");
      return 1;
    }
  }
  const bool closed = std::fclose(out) == 0;
  std::fclose(in);
  return closed ? 0 : 1;
}
