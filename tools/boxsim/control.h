// The control socket of the stand-in box, for tests and the demo: one command per line,
// one answer line each ("ok" with an optional JSON object, or "error" with a reason). This
// room listens, takes clients and reads their lines; the commands are control_commands.h's.
// Driven by boxsim's event loop.
#pragma once

#include <cstdint>

namespace boxsim {

bool startControl(const char* path);
void stopControl();
void acceptControlClient();
void serveControlClient(std::uint32_t index);

}  // namespace boxsim
