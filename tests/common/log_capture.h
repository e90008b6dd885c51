// The log lines written while an object lives, captured in a temporary file: the message of
// each line without its "date pid<TAB>" prefix.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "config/log.h"

namespace kvtest {

// Log lines (the message after the "date pid\t" prefix) written while an object lives.
class LogCapture {
 public:
  LogCapture() {
    char name[] = "/tmp/kv_log_XXXXXX";
    int fd = mkstemp(name);
    if (fd >= 0) close(fd);
    path_ = name;
    kv::logClose();
    kv::logOpen(path_.c_str());
  }
  ~LogCapture() {
    kv::logClose();
    std::remove(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far, prefixes included.
  std::string text() {
    kv::logFlush();
    std::ifstream in(path_, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> lines() {
    const std::string all = text();
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(start, end - start);
      std::size_t tab = line.find('\t');
      result.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
      start = end + 1;
    }
    return result;
  }
  bool has(std::string_view message) {
    for (const std::string& line : lines()) {
      if (line == message) return true;
    }
    return false;
  }
  bool hasPrefix(std::string_view prefix) { return countPrefix(prefix) > 0; }
  int countPrefix(std::string_view prefix) {
    int count = 0;
    for (const std::string& line : lines()) count += line.starts_with(prefix) ? 1 : 0;
    return count;
  }

 private:
  std::string path_;
};

}  // namespace kvtest
