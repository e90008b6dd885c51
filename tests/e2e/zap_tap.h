// A live player test's client side: the tap between a real player and the program (it accepts
// the player's connection on a loopback port, starts the program for it as a super-server does,
// passes the bytes both ways and notes when each new service's PMT reaches the player), and the
// player run as a child whose progress (pictures and sound decoded) is sampled over time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/live_box.h"

namespace kvtest {

// Seconds on the monotonic clock since the process began: one time line for the tap and the players.
double secondsNow();
// The number written right after `key` in a player's report; -1 when the key is missing.
long numberAfter(const std::string& text, const std::string& key);

struct PmtArrival {
  double time;
  int videoStreamType;  // of the first stream the PMT names (0 when none)
};

class ZapTap {
 public:
  ZapTap(const TempRoot& root, const LiveBox& box);
  ~ZapTap();
  ZapTap(const ZapTap&) = delete;
  ZapTap& operator=(const ZapTap&) = delete;

  int port() const { return port_; }
  // Every new service's PMT as it reached the player (a new PAT version, then its PMT).
  std::vector<PmtArrival> arrivals() const;
  int connections() const { return connections_; }

 private:
  void run();
  void forward(int player, int& program, int& patVersion, bool& pmtDue, int& pmtPid, std::string& pending);

  const TempRoot& root_;
  const LiveBox& box_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<PmtArrival> arrivals_;
  std::vector<pid_t> programs_;
  std::thread thread_;
};

// What a player has decoded so far, at a moment.
struct Progress {
  double time;
  long pictures;
  long sound;  // audio frames, or the audio clock in milliseconds: only its growth counts
};

// A player started as a child with its standard output and error read line by line; `sample`
// turns a line (or, when a poll function is given, a periodic query) into progress.
class PlayerRun {
 public:
  PlayerRun(const std::vector<std::string>& argv, uid_t user = static_cast<uid_t>(-1),
            const std::vector<std::string>& environment = {});
  ~PlayerRun();
  PlayerRun(const PlayerRun&) = delete;
  PlayerRun& operator=(const PlayerRun&) = delete;

  // Runs for `seconds`, calling `onLine` for every output line and `poll` every 100 ms.
  void watch(double seconds, const std::function<void(const std::string&)>& onLine,
             const std::function<void()>& poll = {});
  // Ends the player if it still runs; its exit status (or 128 + signal).
  int stop();
  std::string output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

// The progress at `time`: the last sample taken at or before it.
Progress progressAt(const std::vector<Progress>& samples, double time);

// A Unix stream socket connected to `path`, or -1.
int connectUnix(const std::string& path);
// One JSON request over mpv's IPC socket, its "data" as a number (-1 when there is none).
double mpvProperty(int fd, const std::string& name);
// VLC's remote control on a Unix socket, asked for "stats": true, with the pictures and sound
// decoded so far, once a whole block of statistics has come.
class VlcStats {
 public:
  ~VlcStats();
  bool poll(const std::string& socketPath, long& pictures, long& sound);

 private:
  int fd_ = -1;
  std::string received_;
};

}  // namespace kvtest
