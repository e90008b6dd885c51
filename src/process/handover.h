// The hand-over between instances of the program: one stream at a time, and the newest request
// that streams gets it (or, with several streams allowed, one live stream at a time beside the
// recordings). An instance ends only those that started before it; start-up calls
// takeOverStream once its request is known to stream (endOlderInstances when started by hand).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <string_view>

namespace kv {

// Which of two instances is the newer: the start time from /proc (clock ticks since boot),
// the process id where the ticks are equal.
struct InstanceAge {
  std::uint64_t startTicks = 0;
  pid_t pid = 0;
  auto operator<=>(const InstanceAge&) const = default;
};

// The start time (field 22) of a /proc/<pid>/stat text; false when the text does not hold it.
// The command name in brackets may hold blanks and brackets of its own.
bool startTicksFromStat(std::string_view stat, std::uint64_t& ticks);

// Whether the SigCgt line of a /proc/<pid>/status text has SIGTERM's bit set, that is
// whether the process handles SIGTERM itself; false when the text does not hold the line.
bool sigtermCaughtFromStatus(std::string_view status, bool& caught);

// The path a /proc/<pid>/exe link gives, without the " (deleted)" the kernel adds once the
// file has been replaced or removed.
std::string_view withoutDeletedMark(std::string_view link);

enum class HandOver : std::uint8_t {
  done,        // every older instance has been told to stop and is gone (or had its time)
  stopped,     // this process was told to stop on the way: it ends, and ends nobody
  newerHasIt,  // a newer instance has already taken the stream: this one does not stream
};

// How long older instances are given to let go of the devices once told to stop.
inline constexpr std::chrono::milliseconds kLetGoWait{2000};

// Which older instances a request that streams ends, and which newer holder it yields to.
enum class TakeOver : std::uint8_t {
  everyStream,  // all of them: one stream at a time
  liveOnly,     // live streams only ("+ts"): recordings, live requests that will join the running
                // stream as viewers, and those started by hand go on
};

// For a request that streams: marks this process as the stream's holder in its command line
// (`modeArgument` is argv[1]), ends the older instances `scope` names and waits until they are
// gone, at most until `deadline`.
HandOver takeOverStream(char* modeArgument, std::chrono::steady_clock::time_point deadline,
                        TakeOver scope = TakeOver::everyStream);
// Started by hand without an argument: ends every older instance, marks nothing, waits until
// they are gone or `deadline`.
void endOlderInstances(std::chrono::steady_clock::time_point deadline);

// This process's age; false without /proc.
bool ownAge(InstanceAge& age);
// Whether `age` is an instance running now: a process of this user running this program file,
// named like it, started at that time (not another process that has its id since).
bool isRunningInstance(const InstanceAge& age);

}  // namespace kv
