/*
 * Test harness for the end-to-end tests: it builds a throwaway root folder with a config and a
 * log, starts the program under test with a connected loopback socket as its stdin and stdout, and
 * reads back its output, log lines and exit status. TempRoot owns the folder that every started
 * program receives as KALVINTER_ROOT and works in. startProgram and startProgramFrom fork and exec
 * through a prebuilt ExecImage. The test then drives the client end with sendAll, receiveAtLeast
 * and waitExit, each bounded by a deadline. runningInstances, spawn, waitExecuted and the port
 * helpers inspect /proc and loopback sockets around a test.
 */
#include "e2e/harness.h"

#include "common/exec_image.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace kvtest {
namespace {

using Clock = std::chrono::steady_clock;

// A variable that is set but empty yields the empty string, not the fallback.
std::string environmentOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

// Creates each ancestor by cutting at every '/' in turn: for "/a/b/c" it tries "/", then "/a",
// then "/a/b", then the full path; mkdir failures, such as a folder that already exists, are
// ignored.
void makeDirs(const std::string& path) {
  for (std::size_t at = 1; at != std::string::npos; at = path.find('/', at + 1)) {
    mkdir(path.substr(0, at).c_str(), 0755);
  }
  mkdir(path.c_str(), 0755);
}

// The result is clamped at zero because poll treats a negative timeout as waiting forever, while 0
// makes it return at once.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

TempRoot::TempRoot() {
  // No dot in the name: a path through the root must not hold a ".ts" of its own.
  char pattern[] = "/tmp/kvroot-XXXXXX";
  path = mkdtemp(pattern);
  makeDirs(path + "/etc");
  makeDirs(path + "/tmp");
  makeDirs(path + "/run");
  // The folders the program looks under its root for; the live tests expect the DVR device under
  // /dev/dvb/card0.
  makeDirs(path + "/dev/dvb/card0");
}

// The path sits in single quotes for the shell; mkdtemp names contain none.
TempRoot::~TempRoot() { std::system(("rm -rf '" + path + "'").c_str()); }

void TempRoot::writeFile(const std::string& relative, const std::string& text) const {
  std::string full = path + relative;
  // `relative` must begin with '/', because it is appended directly to the root path.
  makeDirs(full.substr(0, full.rfind('/')));
  // The temporary stream is flushed and closed at the end of the statement, so the file is
  // complete when the call returns.
  std::ofstream(full, std::ios::binary) << text;
}

std::string TempRoot::readFile(const std::string& relative) const {
  std::ifstream in(path + relative, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void TempRoot::writeConfig(const std::string& text) const {
  std::string config = text;
  // A logfile line pointing into the root is prepended unless the text mentions logfile anywhere;
  // logMessages and logMessagesOf read that file.
  if (config.find("logfile") == std::string::npos) config = "logfile = " + path + "/log\n" + config;
  writeFile("/etc/kalvinter.conf", config);
}

std::vector<std::string> TempRoot::logMessages() const {
  std::vector<std::string> messages;
  std::istringstream lines(log());
  std::string line;
  while (std::getline(lines, line)) {
    // Drops everything up to the first tab (the line's prefix); a line with no tab is kept whole.
    std::size_t tab = line.find('\t');
    messages.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
  }
  return messages;
}

std::vector<std::string> TempRoot::logMessagesOf(pid_t pid) const {
  std::vector<std::string> lines;
  std::istringstream text(log());
  std::string line;
  // The leading space and the trailing tab anchor the pid: for pid 12 the marker " 12\t" does not
  // match a line of pid 112.
  std::string marker = " " + std::to_string(pid) + "\t";
  while (std::getline(text, line)) {
    std::size_t at = line.find(marker);
    if (at != std::string::npos) lines.push_back(line.substr(at + marker.size()));
  }
  return lines;
}

std::string programPath() {
  // The result is made absolute because the child changes into the root before it execs; if
  // resolution fails, the unresolved path is returned.
  std::string path = environmentOr("KV_BINARY", "../../kalvinter");
  char* absolute = realpath(path.c_str(), nullptr);
  if (absolute == nullptr) return path;
  path = absolute;
  std::free(absolute);
  return path;
}
namespace {

// The program copied into a folder of its own that every user may enter: the checkout may sit
// under a private folder (mode 0700, as mktemp -d makes), where an unprivileged user cannot
// reach the build's program. Made once, at the first run as another user; gone with the test.
struct ReachableCopy {
  std::string folder;
  // Left empty if any step fails, so the program started for another user gets an empty path and
  // its exec fails with status 127.
  std::string program;
  ReachableCopy() {
    char pattern[] = "/tmp/kvprogram-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    folder = pattern;
    // mkdtemp creates the folder with mode 0700; it is widened so another user can enter it.
    chmod(folder.c_str(), 0755);
    const std::string copy = folder + "/kalvinter";
    std::ifstream in(programPath(), std::ios::binary);
    std::ofstream(copy, std::ios::binary) << in.rdbuf();
    if (chmod(copy.c_str(), 0755) == 0) program = copy;
  }
  ~ReachableCopy() {
    if (!folder.empty()) std::system(("rm -rf '" + folder + "'").c_str());
  }
  ReachableCopy(const ReachableCopy&) = delete;
  ReachableCopy& operator=(const ReachableCopy&) = delete;
};

std::string programPathFor(uid_t user) {
  // A user of -1 means the program runs as the current user, straight from the build.
  if (user == static_cast<uid_t>(-1)) return programPath();
  // A function-local static: the copy is made on the first call, shared by every later one and
  // removed at process exit.
  static const ReachableCopy copy;
  return copy.program;
}

}  // namespace

std::string sourceDir() { return environmentOr("KV_SOURCE_DIR", "../.."); }
std::string buildDir() { return environmentOr("KV_BUILD_DIR", "../.."); }

std::vector<pid_t> runningInstances() {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    // Only numeric /proc entries are processes; argv[0] is the text up to the first NUL of
    // cmdline.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream file(std::string("/proc/") + entry->d_name + "/cmdline", std::ios::binary);
    std::string firstWord;
    std::getline(file, firstWord, '\0');
    if (firstWord.find("kalvinter") != std::string::npos) found.push_back(std::atoi(entry->d_name));
  }
  closedir(proc);
  // Sorted so that tests can compare the result with an expected vector.
  std::sort(found.begin(), found.end());
  return found;
}

// The zeroed port lets the kernel choose one, and getsockname reads it back; any failure returns a
// value-initialised listener.
LoopbackListener listenOnLoopback(int backlog) {
  LoopbackListener listener;
  listener.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener.fd < 0 || bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener.fd, backlog) != 0 || getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener.fd >= 0) close(listener.fd);
    return {};
  }
  listener.port = ntohs(address.sin_port);
  return listener;
}

Started startProgram(const TempRoot& root, const std::vector<std::string>& arguments, uid_t user,
                     const std::vector<std::string>& environment) {
  return startProgramFrom(programPathFor(user), root, arguments, user, environment);
}

Started startProgramFrom(const std::string& program, const TempRoot& root, const std::vector<std::string>& arguments,
                         uid_t user, const std::vector<std::string>& environment) {
  const LoopbackListener listener = listenOnLoopback(1);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(listener.port);
  Started started;
  started.client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // With a backlog of 1, the loopback connect completes before accept is called, so the blocking
  // connect cannot deadlock; closing the listener then leaves a connected pair.
  connect(started.client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int connection = accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  close(listener.fd);

  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<std::string> additions{"KALVINTER_ROOT=" + root.path};
  additions.insert(additions.end(), environment.begin(), environment.end());
  // The image is built before fork, so the child makes no allocation, only dup2, chdir, id changes
  // and exec; this matters when other threads are running.
  const ExecImage image(words, additions);
  started.pid = fork();
  if (started.pid == 0) {
    // The accepted socket becomes both stdin and stdout, so the program reads its request from and
    // writes its answer to the test's client.
    dup2(connection, 0);
    dup2(connection, 1);
    if (chdir(root.path.c_str()) != 0) _exit(126);
    // Supplementary groups are dropped first and the uid is set last, since after setuid the
    // process can no longer change its groups; the uid also serves as the gid.
    if (user != static_cast<uid_t>(-1) && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)) {
      _exit(126);
    }
    image.exec(program.c_str());
    _exit(127);
  }
  // The parent's copy is closed so that the client sees end of stream once the child closes its
  // side.
  close(connection);
  return started;
}

std::string sanitizerOptions(const std::string& more) {
  const char* inherited = std::getenv("ASAN_OPTIONS");
  // `more` is appended with no separator, so it must carry its own.
  return std::string("ASAN_OPTIONS=") + (inherited != nullptr ? inherited : "") + more;
}

// Polls every 5 ms. It returns the exit code, or 128 plus the signal number as a shell does, or -1
// if wait4 fails or the deadline passes (the child is then killed with SIGKILL and reaped). The
// CPU time is the child's user plus system time, for example 1.5 s + 0.3 s = 1.8, and is set only
// when the child exited on its own.
int waitExit(pid_t pid, double seconds, double* cpuSeconds) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (true) {
    int status = 0;
    rusage usage{};
    pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) {
      if (cpuSeconds != nullptr) {
        *cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
      }
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (done < 0) return -1;
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool sendAll(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL makes a closed peer produce an error instead of a SIGPIPE that would end the
    // test process.
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Stops at `count` bytes, the deadline, a peer close or an error, and may return more than `count`
// because it reads up to 64 KiB at a time; closedCleanly becomes true only when recv returns 0.
std::string receiveAtLeast(int fd, std::size_t count, double seconds, bool* closedCleanly) {
  if (closedCleanly != nullptr) *closedCleanly = false;
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::string received;
  std::vector<char> chunk(1 << 16);
  while (received.size() < count) {
    pollfd watch{fd, POLLIN, 0};
    if (poll(&watch, 1, remainingMs(deadline)) <= 0) break;
    ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
    if (n == 0 && closedCleanly != nullptr) *closedCleanly = true;
    if (n <= 0) break;
    received.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return received;
}

std::string receiveAll(int fd, double seconds, bool* closedCleanly) {
  // The largest size_t as the count means reading ends only at close, error or deadline.
  return receiveAtLeast(fd, static_cast<std::size_t>(-1), seconds, closedCleanly);
}

pid_t spawn(const std::string& path, const std::string& name, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment) {
  // argv[0] is `name`, which can differ from the executed path.
  std::vector<std::string> words{name};
  words.insert(words.end(), arguments.begin(), arguments.end());
  const ExecImage image(words, environment);
  pid_t pid = fork();
  if (pid == 0) {
    image.exec(path.c_str());
    _exit(127);
  }
  return pid;
}

bool waitExecuted(pid_t pid, const std::string& path) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::array<char, PATH_MAX> resolved{};
  if (realpath(path.c_str(), resolved.data()) == nullptr) return false;
  const std::string wanted = resolved.data();
  std::array<char, PATH_MAX> target{};
  // Waits up to 500 × 10 ms = 5 s for /proc/pid/exe to name the same canonical file, that is,
  // until the child has exec'd; readlink adds no terminator, so the returned length delimits the
  // text.
  for (int attempt = 0; attempt < 500; ++attempt) {
    const ssize_t length = readlink(link.c_str(), target.data(), target.size());
    if (length > 0 && std::string(target.data(), static_cast<std::size_t>(length)) == wanted) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The port is free when this returns, but another process can take it before it is used.
int freePort() {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
  close(probe);
  return ntohs(address.sin_port);
}

namespace {

bool listening(int port) {
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The connect succeeds only if something is listening on the port.
  bool open = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(probe);
  return open;
}

}  // namespace

bool waitListening(int port) {
  // Polls for up to 250 × 20 ms = 5 s.
  for (int attempt = 0; attempt < 250; ++attempt) {
    if (listening(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int countStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); }));
}

std::string commandOutput(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  std::array<char, 4096> chunk{};
  while (std::size_t n = fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
  pclose(pipe);
  return output;
}

}  // namespace kvtest
