// A program's argument and environment arrays made ready before fork. A test that runs
// threads must not allocate in the child: another thread may have held the heap's lock at the
// fork, and the child would wait for it forever.
#pragma once

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace kvtest {

class ExecImage {
 public:
  // `argv` as the program sees it; `additions` ("NAME=value") set or replace entries of this
  // process's environment.
  ExecImage(const std::vector<std::string>& argv, const std::vector<std::string>& additions) : words_(argv) {
    for (char** entry = environ; *entry != nullptr; ++entry) environment_.emplace_back(*entry);
    for (const std::string& addition : additions) {
      const std::size_t nameEnd = addition.find('=');
      bool replaced = false;
      for (std::string& entry : environment_) {
        if (nameEnd != std::string::npos && entry.compare(0, nameEnd + 1, addition, 0, nameEnd + 1) == 0) {
          entry = addition;
          replaced = true;
        }
      }
      if (!replaced) environment_.push_back(addition);
    }
    for (std::string& word : words_) argv_.push_back(word.data());
    argv_.push_back(nullptr);
    for (std::string& entry : environment_) envp_.push_back(entry.data());
    envp_.push_back(nullptr);
  }
  ExecImage(const ExecImage&) = delete;
  ExecImage& operator=(const ExecImage&) = delete;

  // Only in the child; returns only when the program could not be started.
  void exec(const char* path) const { execve(path, argv_.data(), envp_.data()); }
  // The first word looked up in PATH.
  void execSearchingPath() const { execvpe(argv_[0], argv_.data(), envp_.data()); }

 private:
  std::vector<std::string> words_;
  std::vector<std::string> environment_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

}  // namespace kvtest
