// The settings: one table of rows {name, kind, target, default, min, max}, the one source of
// every key, default and bound, applied once at start-up from the main configuration file and,
// for the audio priority list, the GUI configuration file; constant afterwards. Also the
// KALVINTER_ROOT prefix for every absolute path the program has built in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kv {

inline constexpr int kMaxExtraPids = 32;
inline constexpr int kMinBufferSize = 100000;
inline constexpr std::size_t kMaxWordLength = 100;
inline constexpr std::size_t kMaxPriorityListLength = 300;
inline constexpr std::size_t kMaxConfigPathLength = 4096;
inline constexpr int kMaxViewers = 16;

using WordText = std::array<char, kMaxWordLength + 1>;
using PriorityListText = std::array<char, kMaxPriorityListLength + 1>;

// Every member takes its value from its row (builtInConfig); none has a default of its own here.
struct Config {
  WordText logfile{};
  WordText pmtsocket{};
  WordText duvaneconfigfile{};
  std::int32_t logreadspeed{};
  std::int32_t logwritespeed{};
  std::int32_t logaudiopriority{};
  // Bytes; above 0: a log past this size is kept as "<logfile>.1" and started afresh.
  std::int32_t logmaxsize{};
  std::int32_t delayafterzap{};
  std::int32_t buffersize{};
  std::int32_t videodemuxbuffersize{};
  std::int32_t defaultpriority{};
  std::int32_t streamingpriority{};
  std::int32_t so_sndbuf{};
  std::int32_t so_rcvbuf{};
  std::int32_t tcp_nodelay{};
  std::int32_t tcp_maxseg{};
  std::int32_t useaudiopriority{};
  // Above 0: H.264, HEVC, MPEG-4 video and AAC, AC-3, E-AC-3, DTS sound are received and count as
  // audio for the preference; 0 keeps to MPEG-1/2 video and audio (and type 6 by its PID).
  std::int32_t modernstreams{};
  // Above 0: one program number and PMT PID for the whole connection, and every elementary
  // stream on a PID given by its kind and place (the URL key `stablepids` overrides it).
  std::int32_t stablepids{};
  // Above 0: after a zap the PMT filter starts at once and the new service streams as soon as
  // its PMT arrives; delayafterzap is then only the longest wait.
  std::int32_t fastzap{};
  // Milliseconds; above 0: a PAT and the PMT at least this often while streaming.
  std::int32_t psiinterval{};
  // Above 0: the tuned service's entry of the broadcast's SDT goes out as a one-service SDT
  // after the PMT, so that players show the channel's name.
  std::int32_t servicename{};
  PriorityListText audiochannelspriority{};
  // File mode: when set, only regular files inside this folder are streamed, and URL paths
  // are taken relative to it. Empty: any path the process can open.
  WordText fileroot{};
  // Live mode: above 0, the file port's number; the live port's playlist then lists the
  // recordings under fileroot too, with URLs on that port.
  std::int32_t fileport{};
  // When set: a file of "user:hash" and "token:value" lines, and every request must offer
  // Basic credentials or a URL token that it holds.
  WordText authfile{};
  // File mode, seconds; above 0: a recording still being written is streamed on as it grows,
  // until it has not grown for that long.
  std::int32_t followgrowing{};
  // Live mode: how many clients share one live stream (and, with recordings, how many streams run
  // at once); 1 keeps one stream, each new one ending the last.
  std::int32_t maxviewers{};
  // Above 0: a browser is served too (GET /watch, its script and /status.json on the live port,
  // GET /watch of the recordings on the file port); 0: those paths mean what they always did.
  std::int32_t web{};
  // Every non-zero `extrapid` line, in file order; lines beyond the table are only counted.
  std::array<std::int32_t, kMaxExtraPids> extrapids{};
  int extrapidCount{};
  int extrapidsIgnored{};
};

// How a value is taken after "key =".
enum class ValueKind : std::uint8_t {
  word,          // skips white space, then 1 to `max` characters up to the next white space
  path,          // a word whose built-in default lies under KALVINTER_ROOT
  integer,       // decimal, 0x-hexadecimal or 0-octal, then brought within [min, max]
  extraPid,      // each non-zero value appends one to `extrapids`, counted beyond the table
  priorityList,  // 1 to `max` characters of letters, digits, '#', blank, '_' and '-'
};

// Where a row's value goes: the member its kind uses (extraPid has none; it appends).
struct SettingTarget {
  WordText Config::*word = nullptr;
  PriorityListText Config::*list = nullptr;
  std::int32_t Config::*number = nullptr;
};

// One key. `fallback` is the built-in default written as in the file ("" for none); `min` and
// `max` bound a number, and the length of a text.
struct Setting {
  std::string_view name;
  ValueKind kind;
  SettingTarget target;
  std::string_view fallback;
  std::int32_t min;
  std::int32_t max;
};

// The rows, in the order they are tried against every line of the main file.
std::span<const Setting> settingRows();

// The built-in defaults (the path defaults take KALVINTER_ROOT into account).
Config builtInConfig();
// The settings in force: the built-in defaults until start-up sets those it has read, constant
// afterwards.
const Config& config();
// Start-up, once the files are read; tests, with the settings of their case.
void setConfig(const Config& settings);

// A configuration file that exists but could not be read. Start-up logs it once the log is
// open: standard output is the client's socket.
struct ConfigFileError {
  enum class Kind : std::uint8_t { vanished, unreadable } kind = Kind::vanished;
  int error = 0;  // errno of the call that failed
  std::array<char, kMaxConfigPathLength> path{};
};
struct ConfigErrors {
  std::array<ConfigFileError, 2> files{};  // at most the main file and the GUI file
  std::size_t count = 0;
};

// Reads the first existing main file, then the GUI file named by `duvaneconfigfile`, into
// `settings`; what could not be read is returned.
ConfigErrors loadConfig(Config& settings);
// "no configfile %s" or "open configfile %s failed (%s)", one line per error.
void logConfigErrors(const ConfigErrors& errors);
// The whole file as NUL-terminated text, allocated with malloc and owned by the caller;
// nullptr, with the reason added to `errors`, when it cannot be read or held in memory.
char* readWholeFile(const char* path, ConfigErrors& errors);
// The rules of the main file and of the GUI file, applied to `settings` (tests and fuzzers call
// them directly on text in memory).
void parseConfigText(std::string_view text, Config& settings);
void parseGuiConfigText(std::string_view text, Config& settings);

// An integer as the configuration and the URL write it: leading white space, an optional
// sign, then decimal, hexadecimal after 0x or 0X, or octal after a leading 0; it ends at the
// first character that does not belong to it. Kept modulo 2^32. False when no digit comes.
bool scanInteger(std::string_view text, std::int32_t& value);

// `builtin` prefixed by KALVINTER_ROOT when that is set and not empty; the result lives
// in one of a few static buffers, valid until that buffer is used again.
const char* rootedPath(const char* builtin);

}  // namespace kv
