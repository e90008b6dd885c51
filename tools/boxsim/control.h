// The control socket of the stand-in box, for tests and the demo: one command per line,
// one answer line each ("ok" with an optional JSON object, or "error" with a reason).
// "help" lists the commands with their arguments. Driven by boxsim's event loop.
#pragma once

#include <cstdint>

namespace boxsim {

bool startControl(const char* path);
void stopControl();
void acceptControlClient();
void serveControlClient(std::uint32_t index);
// Runs the automatic zap when it is due.
void controlTick(std::uint64_t nowNs);
void setAutozap(double seconds, std::uint64_t nowNs);

}  // namespace boxsim
