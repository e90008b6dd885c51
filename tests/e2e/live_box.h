// The stand-in box around a live-mode test: boxsim started by its bare name in the test's root
// on a broadcast, its control socket, its record of device requests, and the environment that
// lets the program see its devices (the preloaded interposer).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/ts_view.h"

namespace kvtest {

class LiveBox {
 public:
  // Starts boxsim on the sample broadcast (or `broadcast`) with these extra arguments and
  // waits until its control socket answers.
  LiveBox(const TempRoot& root, const std::vector<std::string>& arguments = {}, const std::string& broadcast = "");
  ~LiveBox();
  LiveBox(const LiveBox&) = delete;
  LiveBox& operator=(const LiveBox&) = delete;

  bool ready() const { return ready_; }
  // One control command; the answer line ("ok {...}" or "error ...").
  std::string control(const std::string& command) const;
  // The device requests and events recorded so far, one JSON object per line.
  std::vector<std::string> records() const;
  // For startProgram: the interposer, also under AddressSanitizer.
  std::vector<std::string> programEnvironment() const;

 private:
  const TempRoot& root_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// One live connection: a root with this configuration, the stand-in box with these arguments,
// the program started as a super-server starts it, and its client, which has sent a GET of `url`.
struct LiveRun {
  TempRoot root;
  std::unique_ptr<LiveBox> box;
  Started program;
  std::string received;
  std::string body;

  explicit LiveRun(const std::string& config, const std::vector<std::string>& boxArguments = {},
                   const std::string& url = "/");
  ~LiveRun();
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;

  // Reads on until `bytes` more have come (or the time is up).
  void receive(std::size_t bytes, double seconds) { received += receiveAtLeast(program.client, bytes, seconds); }
  // Reads for about this long.
  void receiveFor(double seconds) { received += receiveAtLeast(program.client, static_cast<std::size_t>(-1), seconds); }
  // The packets received so far, after the answer's header (kept in `body`, which they point into).
  std::vector<TsView> packets(bool* aligned);
  // Ends the client's side and waits for the program; its exit status and processor time.
  int endClient(double* cpuSeconds = nullptr);
  int countLogged(const std::string& message) const;
};

// The sample broadcast's services.
struct SampleService {
  const char* name;
  int programNumber;
  int pmtPid;
  int videoPid;
  int englishPid;
  int germanPid;
};
inline constexpr SampleService kAlpha{"Alpha", 1, 0x1000, 0x101, 0x102, 0x103};
inline constexpr SampleService kBravo{"Bravo", 2, 0x1001, 0x201, 0x202, 0x203};
inline constexpr SampleService kCharlie{"Charlie", 3, 0x1002, 0x301, 0x302, 0x303};

}  // namespace kvtest
