#include "state/state.h"

#include <time.h>

#include <array>
#include <csignal>

#include "config/log.h"

namespace kv {
namespace {

constexpr std::array<const char*, 7> kStateNames = {
    "st_init",       "st_streaming",      "st_waitforcapmt",  "st_waitafterzap",
    "st_waitforpmt", "st_startstreaming", "st_stopstreaming",
};

StreamState currentState = st_init;
// Written by the signal handler as well.
volatile std::sig_atomic_t quitFlag = 0;
SourceMode mode = SourceMode::none;
// Closed by the signal handler as well.
volatile std::sig_atomic_t sourceDescriptor = -1;
volatile std::sig_atomic_t capmtDescriptor = -1;
bool timeoutArmed = false;
timeval timeoutValue{};
std::int32_t waitCount = 0;
bool deadlineArmed = false;
std::int64_t deadlineUsec = 0;
// Below this, what is left of a deadline is not worth another select.
constexpr std::int64_t kDeadlineMarginUsec = 20;

std::int64_t monotonicUsec() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

void armMicroseconds(std::int64_t microseconds) {
  timeoutValue.tv_sec = static_cast<time_t>(microseconds / 1000000);
  timeoutValue.tv_usec = static_cast<suseconds_t>(microseconds % 1000000);
  timeoutArmed = true;
}

}  // namespace

StreamState streamState() { return currentState; }

void setState(StreamState next) {
  logMessage("setState %s => %s\n", stateName(currentState), stateName(next));
  currentState = next;
}

const char* stateName(std::int32_t state) {
  if (state < 0 || state >= static_cast<std::int32_t>(kStateNames.size())) return "unknown state";
  return kStateNames[static_cast<std::size_t>(state)];
}

bool quitRequested() { return quitFlag != 0; }
void requestQuit() { quitFlag = 1; }

SourceMode sourceMode() { return mode; }
void setSourceMode(SourceMode next) { mode = next; }

int sourceFd() { return sourceDescriptor; }
void setSourceFd(int fd) { sourceDescriptor = fd; }
int capmtFd() { return capmtDescriptor; }
void setCapmtFd(int fd) { capmtDescriptor = fd; }

void armSelectTimeout(std::int64_t seconds, std::int64_t microseconds) {
  timeoutValue.tv_sec = static_cast<time_t>(seconds);
  timeoutValue.tv_usec = static_cast<suseconds_t>(microseconds);
  timeoutArmed = true;
  deadlineArmed = false;
}

void armSelectDeadline(std::int64_t microseconds) {
  const std::int64_t wait = microseconds > 0 ? microseconds : 0;
  deadlineUsec = monotonicUsec() + wait;
  deadlineArmed = true;
  // The first wait ends at least 1.5 % early, more than the slack of 0.5 % can make it late.
  armMicroseconds(wait - wait / 64);
}

bool rearmForDeadline() {
  if (!deadlineArmed) return false;
  const std::int64_t left = deadlineUsec - monotonicUsec();
  if (left <= kDeadlineMarginUsec) {
    deadlineArmed = false;
    return false;
  }
  armMicroseconds(left);
  return true;
}

void clearSelectTimeout() { timeoutArmed = false; }

timeval* selectTimeout() { return timeoutArmed ? &timeoutValue : nullptr; }

std::int32_t pmtWaitCount() { return waitCount; }
void setPmtWaitCount(std::int32_t count) { waitCount = count; }

void resetProcessState() {
  currentState = st_init;
  quitFlag = 0;
  mode = SourceMode::none;
  sourceDescriptor = -1;
  capmtDescriptor = -1;
  timeoutArmed = false;
  timeoutValue = {};
  waitCount = 0;
  deadlineArmed = false;
}

}  // namespace kv
