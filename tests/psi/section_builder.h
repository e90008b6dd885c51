// Test helper: PMT sections built from a short description instead of hand-typed hex, and the
// reading back of their elementary stream loop.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/log_capture.h"
#include "psi/bytes.h"
#include "psi/crc32.h"

namespace kvtest {

using Bytes = std::vector<std::uint8_t>;

// ISO_639_language_descriptor (tag 0x0A) with one 4-byte record (code, audio_type 0) per code.
inline Bytes languageDescriptor(std::initializer_list<std::string_view> codes) {
  Bytes d{0x0A, static_cast<std::uint8_t>(4 * codes.size())};
  for (std::string_view code : codes) {
    for (char c : code.substr(0, 3)) d.push_back(static_cast<std::uint8_t>(c));
    d.push_back(0x00);
  }
  return d;
}

// Any other descriptor: tag, length, `length` bytes of 0x55.
inline Bytes otherDescriptor(std::uint8_t tag, std::uint8_t length) {
  Bytes d{tag, length};
  d.insert(d.end(), length, 0x55);
  return d;
}

struct EsEntry {
  std::uint8_t streamType = 0;
  std::uint16_t pid = 0;
  Bytes descriptors;
  int infoLengthOverride = -1;  // >= 0: written as ES_info_length instead of the real length
};

inline EsEntry audio(std::uint16_t pid, std::string_view code, std::uint8_t type = 3) {
  return EsEntry{type, pid, languageDescriptor({code})};
}
inline EsEntry stream(std::uint8_t type, std::uint16_t pid, Bytes descriptors = {}) {
  return EsEntry{type, pid, std::move(descriptors)};
}

struct PmtLayout {
  std::uint16_t programNumber = 1;
  std::uint16_t pcrPid = 0x1FFF;
  int version = 0;
  Bytes programDescriptors;
  int programInfoLengthOverride = -1;
  std::vector<EsEntry> entries;
};

inline Bytes buildPmt(const PmtLayout& layout) {
  Bytes s(12, 0);
  s.insert(s.end(), layout.programDescriptors.begin(), layout.programDescriptors.end());
  for (const EsEntry& e : layout.entries) {
    int info = e.infoLengthOverride >= 0 ? e.infoLengthOverride : static_cast<int>(e.descriptors.size());
    s.push_back(e.streamType);
    s.push_back(static_cast<std::uint8_t>(0xE0 | (e.pid >> 8)));
    s.push_back(static_cast<std::uint8_t>(e.pid & 0xFF));
    s.push_back(static_cast<std::uint8_t>(0xF0 | (info >> 8)));
    s.push_back(static_cast<std::uint8_t>(info & 0xFF));
    s.insert(s.end(), e.descriptors.begin(), e.descriptors.end());
  }
  s.insert(s.end(), 4, 0);
  int sectionLength = static_cast<int>(s.size()) - 3;
  int programInfo = layout.programInfoLengthOverride >= 0 ? layout.programInfoLengthOverride
                                                        : static_cast<int>(layout.programDescriptors.size());
  s[0] = 0x02;
  s[1] = static_cast<std::uint8_t>(0xB0 | ((sectionLength >> 8) & 0x0F));
  s[2] = static_cast<std::uint8_t>(sectionLength & 0xFF);
  kv::put16(s, 3, layout.programNumber);
  s[5] = static_cast<std::uint8_t>(0xC1 | ((layout.version & 0x1F) << 1));
  s[6] = 0;
  s[7] = 0;
  s[8] = static_cast<std::uint8_t>(0xE0 | (layout.pcrPid >> 8));
  s[9] = static_cast<std::uint8_t>(layout.pcrPid & 0xFF);
  s[10] = static_cast<std::uint8_t>(0xF0 | ((programInfo >> 8) & 0x0F));
  s[11] = static_cast<std::uint8_t>(programInfo & 0xFF);
  std::span<std::uint8_t> all(s);
  kv::put32(all, s.size() - 4, kv::crc32Mpeg(all.first(s.size() - 4)));
  return s;
}

// The layout with its entries in the given order (indices into layout.entries).
inline PmtLayout reordered(const PmtLayout& layout, const std::vector<int>& order) {
  PmtLayout out = layout;
  out.entries.clear();
  for (int i : order) out.entries.push_back(layout.entries.at(static_cast<std::size_t>(i)));
  return out;
}

// The elementary_PIDs of the loop, as long as entries lie before the CRC_32.
inline std::vector<int> entryPids(std::span<const std::uint8_t> s) {
  std::vector<int> pids;
  if (s.size() < 16) return pids;
  std::size_t offset = 12 + (kv::get16(s, 10) & 0x0FFF);
  while (offset + 5 <= s.size() - 4) {
    pids.push_back(kv::get16(s, offset + 1) & 0x1FFF);
    offset += 5 + (kv::get16(s, offset + 3) & 0x0FFF);
  }
  return pids;
}

}  // namespace kvtest
