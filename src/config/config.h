// The settings: built-in defaults, overridden once at start-up by the main configuration
// file and, for the audio priority list, by the GUI configuration file. Constant afterwards.
// Also the KALVINTER_ROOT prefix for every absolute path the program has built in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kv {

inline constexpr int kMaxExtraPids = 32;
inline constexpr int kMinBufferSize = 100000;

struct Config {
  std::array<char, 101> logfile{};
  std::array<char, 101> pmtsocket{};
  std::array<char, 101> duvaneconfigfile{};
  std::int32_t logreadspeed = 0;
  std::int32_t logwritespeed = 0;
  std::int32_t logaudiopriority = 0;
  std::int32_t delayafterzap = 1200000;
  std::int32_t buffersize = 940000;
  std::int32_t videodemuxbuffersize = 188000;
  std::int32_t defaultpriority = 1;
  std::int32_t streamingpriority = -1;
  std::int32_t so_sndbuf = 5020;
  std::int32_t so_rcvbuf = 4096;
  std::int32_t tcp_nodelay = 1;
  std::int32_t tcp_maxseg = 1500;
  std::int32_t useaudiopriority = 1;
  // Above 0: H.264, HEVC, MPEG-4 video and AAC, AC-3, E-AC-3, DTS sound are received and count as
  // audio for the preference; 0 keeps to MPEG-1/2 video and audio (and type 6 by its PID).
  std::int32_t modernstreams = 0;
  // Above 0: one program number and PMT PID for the whole connection, and every elementary
  // stream on a PID given by its kind and place (the URL key `stablepids` overrides it).
  std::int32_t stablepids = 0;
  // Above 0: after a zap the PMT filter starts at once and the new service streams as soon as
  // its PMT arrives; delayafterzap is then only the longest wait.
  std::int32_t fastzap = 0;
  // Milliseconds; above 0: a PAT and the PMT at least this often while streaming.
  std::int32_t psiinterval = 0;
  // Above 0: the tuned service's entry of the broadcast's SDT goes out as a one-service SDT
  // after the PMT, so that players show the channel's name.
  std::int32_t servicename = 0;
  std::array<char, 301> audiochannelspriority{};
  // File mode: when set, only regular files inside this folder are streamed, and URL paths
  // are taken relative to it. Empty: any path the process can open.
  std::array<char, 101> fileroot{};
  // When set: a file of "user:hash" and "token:value" lines, and every request must offer
  // Basic credentials or a URL token that it holds.
  std::array<char, 101> authfile{};
  // File mode, seconds; above 0: a recording still being written is streamed on as it grows,
  // until it has not grown for that long.
  std::int32_t followgrowing = 0;
  // Every non-zero `extrapid` line, in file order; lines beyond the table are only counted.
  std::array<std::int32_t, kMaxExtraPids> extrapids{};
  int extrapidCount = 0;
  int extrapidsIgnored = 0;
};

const Config& config();
// For tests and for start-up only: the settings as they are being built.
Config& mutableConfig();
// Back to the built-in defaults (the path defaults take KALVINTER_ROOT into account).
void resetConfig();

// Reads the first existing main file, then the GUI file named by `duvaneconfigfile`.
void loadConfig();
// The whole file as NUL-terminated text, allocated with malloc and owned by the caller;
// nullptr, after saying why on standard output, when it cannot be read or held in memory.
char* readWholeFile(const char* path);
void parseConfigFile(const char* path);
void parseGuiConfigFile(const char* path);
// The same rules on text already in memory (tests and fuzzers use these).
void parseConfigText(const char* text, std::size_t length);
void parseGuiConfigText(const char* text, std::size_t length);

// An integer as the configuration and the URL write it: leading white space, an optional
// sign, then decimal, hexadecimal after 0x or 0X, or octal after a leading 0; it ends at the
// first character that does not belong to it. Kept modulo 2^32. False when no digit comes.
bool scanInteger(std::string_view text, std::int32_t& value);

// `builtin` prefixed by KALVINTER_ROOT when that is set and not empty; the result lives
// in one of a few static buffers, valid until that buffer is used again.
const char* rootedPath(const char* builtin);

}  // namespace kv
