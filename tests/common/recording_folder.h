// Recordings made for a test: TS packets with or without a PCR, and a folder of recordings
// of a given length and age, with the program's runtime folder beside it (where the durations
// found are kept). Used by the recordings' and the playlists' tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "recordings/listing.h"

namespace kvtest {

inline constexpr std::uint64_t kSecond = 27000000;

// A packet on `pid`, with a PCR of `pcr` (27 MHz) in its adaptation field when given.
inline std::string tsPacket(int pid, std::optional<std::uint64_t> pcr) {
  std::string p(188, '\xff');
  p[0] = 0x47;
  p[1] = static_cast<char>((pid >> 8) & 0x1F);
  p[2] = static_cast<char>(pid & 0xFF);
  p[3] = 0x10;
  if (pcr) {
    const std::uint64_t base = *pcr / 300;
    const std::uint64_t extension = *pcr % 300;
    p[3] = 0x30;
    p[4] = 7;
    p[5] = 0x10;
    p[6] = static_cast<char>(base >> 25);
    p[7] = static_cast<char>(base >> 17);
    p[8] = static_cast<char>(base >> 9);
    p[9] = static_cast<char>(base >> 1);
    p[10] = static_cast<char>(((base & 1) << 7) | 0x7E | (extension >> 8));
    p[11] = static_cast<char>(extension & 0xFF);
  }
  return p;
}

inline std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Recordings under `path`; the program's own files (the durations kept) under `runtime`.
struct RecordingFolder {
  std::string path;
  std::string runtime;
  RecordingFolder() {
    char pattern[] = "/tmp/kvlist-XXXXXX";
    path = mkdtemp(pattern);
    char runtimePattern[] = "/tmp/kvlist-root-XXXXXX";
    runtime = mkdtemp(runtimePattern);
    mkdir((runtime + "/run").c_str(), 0755);
    setenv("KALVINTER_ROOT", runtime.c_str(), 1);
  }
  ~RecordingFolder() {
    unsetenv("KALVINTER_ROOT");
    std::system(("rm -rf '" + path + "' '" + runtime + "'").c_str());
  }
  RecordingFolder(const RecordingFolder&) = delete;
  RecordingFolder& operator=(const RecordingFolder&) = delete;

  // A recording of `seconds` (a PCR every 40 ms on PID 0x100) written `age` seconds ago.
  void recording(const std::string& name, int seconds, int age) const {
    const std::string full = path + "/" + name;
    std::system(("mkdir -p \"$(dirname '" + full + "')\"").c_str());
    std::ofstream file(full, std::ios::binary);
    for (std::uint64_t t = 0; t <= static_cast<std::uint64_t>(seconds) * 25; ++t) {
      file << tsPacket(0x100, 1000 * kSecond + t * kSecond / 25) << tsPacket(0x200, std::nullopt);
    }
    file.close();
    const timespec times[2] = {{time(nullptr) - age, 0}, {time(nullptr) - age, 0}};
    utimensat(AT_FDCWD, full.c_str(), times, 0);
  }
};

// One recording as the walk lists it.
struct Listed {
  std::string path;
  std::string title;
  std::int64_t seconds;
  std::int64_t size;
  bool operator==(const Listed&) const = default;
};

// The recordings under `root` in the walk's order, each with its duration (kept or scanned);
// the listing's counts into `counts` when given.
inline std::vector<Listed> listedRecordings(const std::string& root, kv::RecordingListing* counts = nullptr) {
  const kv::RecordingListing listing = kv::listRecordings(root.c_str());
  std::vector<Listed> listed;
  for (std::size_t i = 0; listing.rootFd >= 0 && i < listing.count; ++i) {
    const kv::RecordingItem item = kv::recordingItem(listing, i);
    listed.push_back({std::string(item.path), std::string(item.title), item.seconds, item.size});
  }
  kv::closeRecordings(listing);
  if (counts != nullptr) *counts = listing;
  return listed;
}

}  // namespace kvtest
