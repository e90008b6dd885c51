// Process-level test equipment: a temporary root for KALVINTER_ROOT with the configuration,
// a super-server of our own (accept, then the program with the connection on fd 0 and fd 1,
// so the test sees its exit status), and a TCP client that talks to it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvtest {

struct TempRoot {
  std::string path;
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  void writeFile(const std::string& relative, const std::string& text) const;
  std::string readFile(const std::string& relative) const;
  // The main configuration file; a log in <root>/log unless the text names one itself.
  void writeConfig(const std::string& text = "") const;
  std::string log() const { return readFile("/log"); }
  std::vector<std::string> logMessages() const;  // lines without their prefix
  std::vector<std::string> logMessagesOf(pid_t pid) const;  // those written by one process
};

// How many of the lines begin with `prefix`.
int countStartingWith(const std::vector<std::string>& lines, const std::string& prefix);

// A TCP listener on 127.0.0.1 at a port the kernel picks; fd -1 when none could be made.
struct LoopbackListener {
  int fd = -1;
  std::uint16_t port = 0;
};
LoopbackListener listenOnLoopback(int backlog);

// Processes whose command line's first word contains the program's name, by pid.
std::vector<pid_t> runningInstances();

struct Started {
  pid_t pid = -1;
  int client = -1;  // the client's end of the TCP connection
};

std::string programPath();
std::string sourceDir();
std::string buildDir();

// Starts the program as an inetd-style super-server does: a TCP connection on loopback
// whose server end becomes fd 0 and fd 1; KALVINTER_ROOT is the root, the working
// directory too. `arguments` follow the program path (none for the no-argument case).
// `user`, when given, is the user id the program runs as (the test must be root), from a
// copy of the program that every user may reach;
// `environment` entries ("NAME=value") are added to the program's environment.
Started startProgram(const TempRoot& root, const std::vector<std::string>& arguments,
                     uid_t user = static_cast<uid_t>(-1), const std::vector<std::string>& environment = {});
// The same from another program file (a copy of the program elsewhere).
Started startProgramFrom(const std::string& program, const TempRoot& root, const std::vector<std::string>& arguments,
                         uid_t user = static_cast<uid_t>(-1), const std::vector<std::string>& environment = {});
// The ASAN_OPTIONS entry for a started program's environment: the test's own options (as the
// sanitized build's suite sets them), then `more` (":name=value..."). A normal build ignores it.
std::string sanitizerOptions(const std::string& more);
// The exit status (or 128 + signal) within the time, or -1 (the process is then killed).
// `cpuSeconds` receives the processor time the process used, user and system.
int waitExit(pid_t pid, double seconds, double* cpuSeconds = nullptr);
bool sendAll(int fd, const std::string& text);
// Everything until the peer closes or the time is up; `closedCleanly` tells whether the
// peer's close was an orderly one (not a reset, not a timeout).
std::string receiveAll(int fd, double seconds, bool* closedCleanly = nullptr);
std::string receiveAtLeast(int fd, std::size_t count, double seconds, bool* closedCleanly = nullptr);

// The answers that open a stream, byte for byte.
inline const std::string kLiveStreamAnswer = "HTTP/1.1 200 OK\r\nServer: kalvinter 1.1 (ts)\r\n\r\n";
inline const std::string kFileStreamAnswer = "HTTP/1.1 200 OK\r\nServer: kalvinter 1.1 (tsfile)\r\n\r\n";

// The named program started from its bare name with this environment addition.
pid_t spawn(const std::string& path, const std::string& name, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment = {});
// True once the process runs the program at `path` (links resolved), tried for a few seconds: until
// then its command line is still its parent's.
bool waitExecuted(pid_t pid, const std::string& path);

// A loopback port nothing listens on right now.
int freePort();
// True once something accepts connections on the loopback port (tried for a few seconds).
bool waitListening(int port);
// What a shell command writes to its standard output.
std::string commandOutput(const std::string& command);

}  // namespace kvtest
