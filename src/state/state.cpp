#include "state/state.h"

#include <csignal>

namespace kv {
namespace {

// Written by the signal handler as well.
volatile std::sig_atomic_t quitFlag = 0;
// Closed by the signal handler as well.
volatile std::sig_atomic_t sourceDescriptor = -1;
volatile std::sig_atomic_t capmtDescriptor = -1;

}  // namespace

bool quitRequested() { return quitFlag != 0; }
void requestQuit() { quitFlag = 1; }

int sourceFd() { return sourceDescriptor; }
void setSourceFd(int fd) { sourceDescriptor = fd; }
int capmtFd() { return capmtDescriptor; }
void setCapmtFd(int fd) { capmtDescriptor = fd; }

void resetProcessState() {
  quitFlag = 0;
  sourceDescriptor = -1;
  capmtDescriptor = -1;
}

}  // namespace kv
