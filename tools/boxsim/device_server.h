// The box's side of the device interposer: one connection per program that uses the
// devices, one fixed-size request per device call, answered at once. A connection that
// ends takes the program's filters and DVR readers with it. Driven by boxsim's event loop.
#pragma once

#include <cstdint>

namespace boxsim {

bool startDeviceServer(const char* path);
void stopDeviceServer();
void acceptDeviceConnection();
void serveDeviceConnection(std::uint32_t index);

}  // namespace boxsim
