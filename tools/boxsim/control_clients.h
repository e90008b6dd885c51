// The control socket's clients: each connection with the line it is reading, and the answers
// sent to it ("ok" with the JSON object built in controlAnswer(), or "error" with a reason).
// Used by the line reader (control.cpp) and the command handlers (control_commands.cpp).
#pragma once

#include <array>
#include <cstddef>

#include "json_line.h"

namespace boxsim {

inline constexpr std::size_t kMaxControlClients = 8;
inline constexpr std::size_t kControlLineCapacity = 16384;

struct ControlClient {
  int fd = -1;
  std::array<char, kControlLineCapacity> pending{};
  std::size_t pendingLength = 0;
  bool discarding = false;
};

// The client in slot `index` (below kMaxControlClients); fd -1 when the slot is free.
ControlClient& controlClient(std::size_t index);
// Stops watching and closes the client's connection, and frees its slot.
void closeControlClient(std::size_t index);

// The object the running command answers with, begun before each command.
JsonLine& controlAnswer();
// Each closes the client when it cannot take the whole answer.
void replyError(std::size_t index, const char* reason);
// Sends "ok <object>" for the object built in controlAnswer().
void replyObject(std::size_t index);

}  // namespace boxsim
