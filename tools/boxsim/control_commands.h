// The control socket's commands: one table names each with its usage and handler, and "help"
// lists it. Each handler answers its client through control_clients.h; the socket's line
// reader (control.cpp) runs one command per line.
#pragma once

#include <cstddef>
#include <string_view>

namespace boxsim {

// Logs the command line, runs the command it names and answers client `index`.
void runCommand(std::size_t index, std::string_view line);

}  // namespace boxsim
