// The channel's name (`servicename`): the tuned service's entry taken from the broadcast's
// Service Description Table (PID 0x11, table 0x42) and sent as a one-service SDT of our own,
// with its own version, right after the PMT. The live session feeds it the sections of its SDT
// filter and emits it at zaps, laps and psiinterval.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kv {

inline constexpr std::uint16_t kSdtPid = 0x0011;
inline constexpr std::uint8_t kSdtActualTableId = 0x42;
inline constexpr std::size_t kSdtSectionMax = 1024;
// A service's loop entry without its service_id: the flags, running status, free_CA_mode and
// descriptor loop length (3 bytes), then the descriptors.
inline constexpr std::size_t kServiceEntryMax = kSdtSectionMax - 15;

struct ServiceEntry {
  std::uint16_t originalNetworkId = 0;
  std::array<std::uint8_t, kServiceEntryMax> bytes{};
  std::size_t length = 0;
  bool operator==(const ServiceEntry& other) const;
};

enum class SdtOutcome : std::uint8_t {
  found,
  absent,     // a sound SDT section without the service (another section of the table has it)
  notActual,  // another table, or a section not yet current
  malformed,  // lengths past the section's end, or a wrong CRC_32
};

// Pure: the entry of `serviceId` in one SDT section (table_id to CRC_32, as a section filter
// delivers it; bytes after the section are ignored).
SdtOutcome findSdtService(std::span<const std::uint8_t> section, std::uint16_t serviceId, ServiceEntry& entry);

// Pure: the one-service SDT section (header, the entry under `serviceId`, length, CRC last) at
// out; its length, or 0 when out is too small.
std::size_t makeSdtSection(std::span<std::uint8_t> out, std::uint16_t transportStreamId, int version,
                           std::uint16_t serviceId, const ServiceEntry& entry);

// The service name and provider of an entry's service_descriptor (0x48), for the log; empty
// when it has none.
struct ServiceNames {
  std::span<const std::uint8_t> provider;
  std::span<const std::uint8_t> name;
};
ServiceNames serviceNames(const ServiceEntry& entry);

// The generated SDT, held by the live session.
struct SdtState {
  ServiceEntry entry;
  bool haveEntry = false;     // of the service now tuned
  std::uint16_t version = 0;  // of the generated SDT
  int continuityCounter = 0;
};

// At a zap: the old service's entry goes, and the version moves on, as the PAT's does.
void forgetSdtService(SdtState& sdt);
// A section of the SDT filter: true when it brought the tuned service's entry for the first time
// since the zap or changed it (the version then moves on too).
bool takeSdtSection(SdtState& sdt, std::span<const std::uint8_t> section, std::uint16_t serviceId);
// The generated SDT's packets on PID 0x11 at out (the PAT's transport_stream_id, the service
// under `serviceId`); 0 without an entry or with too little room.
int emitSdtPackets(SdtState& sdt, std::span<std::uint8_t> out, std::uint16_t serviceId);

}  // namespace kv
