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

  std::vector<std::string> lines() {
    kv::logFlush();
    std::ifstream in(path_, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> result;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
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
  bool hasPrefix(std::string_view prefix) {
    for (const std::string& line : lines()) {
      if (line.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
  }

 private:
  std::string path_;
};

}  // namespace kvtest
