#include "state/state.h"

#include <array>
#include <csignal>

#include "config/log.h"

namespace kv {
namespace {

constexpr std::array<const char*, 6> kStateNames = {
    "st_init", "st_streaming", "st_waitforcapmt", "st_waitafterzap", "st_waitforpmt", "st_startstreaming",
};

StreamState currentState = st_init;
// Written by the signal handler as well.
volatile std::sig_atomic_t quitFlag = 0;
SourceMode mode = SourceMode::none;
// Closed by the signal handler as well.
volatile std::sig_atomic_t sourceDescriptor = -1;
volatile std::sig_atomic_t capmtDescriptor = -1;

}  // namespace

StreamState streamState() { return currentState; }

void setState(StreamState next) {
  logMessage("setState %s => %s\n", stateName(currentState), stateName(next));
  currentState = next;
}

const char* stateName(StreamState state) {
  const auto index = static_cast<std::size_t>(state);
  return index < kStateNames.size() ? kStateNames[index] : "unknown state";
}

bool quitRequested() { return quitFlag != 0; }
void requestQuit() { quitFlag = 1; }

SourceMode sourceMode() { return mode; }
void setSourceMode(SourceMode next) { mode = next; }

int sourceFd() { return sourceDescriptor; }
void setSourceFd(int fd) { sourceDescriptor = fd; }
int capmtFd() { return capmtDescriptor; }
void setCapmtFd(int fd) { capmtDescriptor = fd; }

void resetProcessState() {
  currentState = st_init;
  quitFlag = 0;
  mode = SourceMode::none;
  sourceDescriptor = -1;
  capmtDescriptor = -1;
}

}  // namespace kv
