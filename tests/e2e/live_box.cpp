/*
 * Starts boxsim on the test root, waits for its control socket to answer, and talks to it one
 * command per connection. LiveRun builds a whole live session on that: it writes the
 * configuration, starts the box, starts the program with the box's interposer environment, and
 * sends the GET. Destructors stop what is still running: the box with SIGTERM, the program by
 * closing its client and waiting.
 */
#include "e2e/live_box.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "config/unix_socket.h"

namespace kvtest {

LiveBox::LiveBox(const TempRoot& root, const std::vector<std::string>& arguments, const std::string& broadcast)
    : root_(root) {
  std::vector<std::string> argv{"--root", root.path};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // An empty `broadcast` selects the sample broadcast from the source tree.
  argv.push_back(broadcast.empty() ? sourceDir() + "/samples/broadcast/broadcast.ts" : broadcast);
  pid_ = spawn(buildDir() + "/tools/boxsim/boxsim", "boxsim", argv);
  // Up to 500 tries about 10 ms apart, so roughly five seconds; ready_ stays false if no "ok"
  // answer ever comes.
  for (int attempt = 0; attempt < 500 && !ready_; ++attempt) {
    // rfind at 0 is a prefix test, so "(unreachable)" or "error ..." leaves it false.
    ready_ = control("status").rfind("ok", 0) == 0;
    if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

LiveBox::~LiveBox() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (waitExit(pid_, 5) < 0) kill(pid_, SIGKILL);
}

std::string LiveBox::control(const std::string& command) const {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (kv::connectUnix(fd, root_.path + "/run/boxsim/control") != 0) {
    close(fd);
    return "(unreachable)";
  }
  const std::string line = command + "\n";
  sendAll(fd, line);
  // One answer line; the socket stays open for more commands.
  std::string answer;
  // Reads until a newline arrives; an empty part (timeout or close) ends the loop with what has
  // come so far.
  while (answer.find('\n') == std::string::npos) {
    std::string part = receiveAtLeast(fd, 1, 10);
    if (part.empty()) break;
    answer += part;
  }
  close(fd);
  while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
  return answer;
}

std::vector<std::string> LiveBox::records() const {
  std::ifstream file(root_.path + "/run/boxsim/requests.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> LiveBox::programEnvironment() const {
  return {"LD_PRELOAD=" + buildDir() + "/tools/boxsim/libboxdev.so", sanitizerOptions(":verify_asan_link_order=0")};
}

LiveRun::LiveRun(const std::string& config, const std::vector<std::string>& boxArguments, const std::string& url) {
  root.writeConfig(config);
  box = std::make_unique<LiveBox>(root, boxArguments);
  program = startProgram(root, {"-ts"}, static_cast<uid_t>(-1), box->programEnvironment());
  sendAll(program.client, "GET " + url + " HTTP/1.1\r\nHost: box\r\n\r\n");
}

LiveRun::~LiveRun() {
  if (program.client >= 0) close(program.client);
  if (program.pid > 0) waitExit(program.pid, 10);
}

std::vector<TsView> LiveRun::packets(bool* aligned) {
  // `body` is a member because the returned views point into it; each call replaces it, so earlier
  // views no longer hold.
  body = streamBody(received);
  return packetsOf(body, aligned);
}

int LiveRun::endClient(double* cpuSeconds) {
  close(program.client);
  // Marking both ends as gone keeps the destructor from closing or waiting a second time.
  program.client = -1;
  const int status = waitExit(program.pid, 20, cpuSeconds);
  program.pid = -1;
  return status;
}

int LiveRun::countLogged(const std::string& message) const {
  const std::vector<std::string> lines = root.logMessages();
  // Counts whole lines equal to `message`, not lines that merely begin with it.
  return static_cast<int>(std::count(lines.begin(), lines.end(), message));
}

}  // namespace kvtest
