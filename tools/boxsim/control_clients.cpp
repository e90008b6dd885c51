/*
 * Holds the control clients' slots and sends their answers with blocking writes, closing a client
 * whose connection fails mid-answer.
 */
#include "control_clients.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "event_loop.h"

namespace boxsim {

namespace {

std::array<ControlClient, kMaxControlClients> clients;
JsonLine answer;

void reply(std::size_t index, const char* text, std::size_t length) {
  std::size_t done = 0;
  // Loops over partial sends. A send returning 0 or an error, including the socket's send timeout,
  // closes the client.
  while (done < length) {
    ssize_t n = send(clients[index].fd, text + done, length - done, MSG_NOSIGNAL);
    if (n <= 0) {
      closeControlClient(index);
      return;
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

ControlClient& controlClient(std::size_t index) { return clients[index]; }

void closeControlClient(std::size_t index) {
  unwatchFd(clients[index].fd);
  close(clients[index].fd);
  // Resetting the whole struct also clears the pending line and the discarding flag for the next
  // occupant.
  clients[index] = ControlClient{};
}

JsonLine& controlAnswer() { return answer; }

void replyError(std::size_t index, const char* reason) {
  std::array<char, 512> text{};
  int n = std::snprintf(text.data(), text.size(), "error %s\n", reason);
  // snprintf reports the untruncated length, so the count is capped to the 511 bytes that fit.
  reply(index, text.data(), static_cast<std::size_t>(std::min<int>(n, static_cast<int>(text.size()) - 1)));
}

void replyObject(std::size_t index) {
  jsonEnd(answer);
  reply(index, "ok ", 3);
  // The object is sent only if the "ok " prefix went through without closing the client.
  if (clients[index].fd >= 0) reply(index, answer.text.data(), answer.length);
}

}  // namespace boxsim
