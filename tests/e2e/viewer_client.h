// A live viewer's client for process-level tests: the program started with -ts and a GET sent,
// its stream read on a thread of its own until the test pauses, throttles or ends it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "e2e/harness.h"
#include "e2e/live_box.h"

namespace kvtest {

// A viewer's client, read on a thread of its own until told to pause or stop.
class Viewer {
 public:
  Viewer(const TempRoot& root, const LiveBox& box, const std::string& target = "")
      : started_(startProgram(root, {"-ts"}, static_cast<uid_t>(-1), box.programEnvironment())) {
    sendAll(started_.client, "GET /" + target + " HTTP/1.1\r\n\r\n");
    reader_ = std::thread([this] {
      bool closed = false;
      while (!stop_ && !closed) {
        if (paused_) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
        if (const std::size_t limit = limit_; limit > 0) {
          std::string part(limit, '\0');
          const ssize_t got = recv(started_.client, part.data(), limit, MSG_DONTWAIT);
          closed = got == 0;
          if (got > 0) {
            const std::lock_guard<std::mutex> hold(mutex_);
            received_ += part.substr(0, static_cast<std::size_t>(got));
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        const std::string part = receiveAtLeast(started_.client, 1, 0.1, &closed);
        const std::lock_guard<std::mutex> hold(mutex_);
        received_ += part;
      }
      closed_ = closed;
    });
  }
  ~Viewer() { end(); }
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  pid_t pid() const { return started_.pid; }
  std::size_t size() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return received_.size();
  }
  bool receivesMore(std::size_t count, int tries = 200) {
    const std::size_t before = size();
    for (int i = 0; i < tries && size() < before + count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return size() >= before + count;
  }
  void pause(bool paused) { paused_ = paused; }
  // At most this many bytes every 100 ms; 0: as fast as they come.
  void throttle(std::size_t bytes) { limit_ = bytes; }
  // True once the program closed the connection, tried for `seconds`.
  bool closedWithin(double seconds) {
    for (int i = 0; i < seconds * 20 && !closed_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return closed_;
  }
  std::string end() {
    if (reader_.joinable()) {
      stop_ = true;
      reader_.join();
      close(started_.client);
    }
    return received_;
  }

 private:
  Started started_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::atomic<std::size_t> limit_{0};
  std::atomic<bool> closed_{false};
  std::mutex mutex_;
  std::string received_;
};

}  // namespace kvtest
