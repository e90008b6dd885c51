/*
 * Sits between a real player and the program under test, and runs players as children. The
 * constructor opens a loopback listener and starts run on a thread. Each accepted player
 * connection gets a newly started program; run copies the player's requests to it, and forward
 * copies the answer back, stepping through it in 188-byte packets. forward timestamps the first
 * PMT after each new PAT version into arrivals_, which arrivals() copies under the mutex.
 * PlayerRun forks a player with its output on a pipe, watch reads that output by lines, and stop
 * signals the player's process group.
 */
#include "e2e/zap_tap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <span>

#include "common/exec_image.h"
#include "config/unix_socket.h"
#include "e2e/ts_view.h"

namespace kvtest {

// The steady clock cannot jump with wall-clock changes, so differences between the tap's and the
// players' timestamps stay meaningful.
double secondsNow() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

ZapTap::ZapTap(const TempRoot& root, const LiveBox& box) : root_(root), box_(box) {
  const LoopbackListener listener = listenOnLoopback(4);
  listener_ = listener.fd;
  port_ = listener.port;
  // The thread starts last because run reads listener_, which must already be set.
  thread_ = std::thread([this] { run(); });
}

ZapTap::~ZapTap() {
  // run checks stop_ at least every 50 ms (its poll timeout), so the join returns soon after. The
  // listener is closed only after the join, since run polls it until then.
  stop_ = true;
  thread_.join();
  close(listener_);
  for (pid_t program : programs_) waitExit(program, 10);
}

std::vector<PmtArrival> ZapTap::arrivals() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy taken under the lock, because the tap thread may append at the same time.
  return arrivals_;
}

// Passes what the program sent on to the player, packet by packet as far as they are whole,
// and notes the first PMT packet after each new PAT version.
void ZapTap::forward(int player, int& program, int& patVersion, bool& pmtDue, int& pmtPid, std::string& pending) {
  std::array<char, 65536> chunk{};
  const ssize_t n = recv(program, chunk.data(), chunk.size(), 0);
  // Zero means the program closed its end and a negative value means an error; both are handled as
  // the end.
  if (n <= 0) {
    // The program has ended: what it sent last (an answer that is no stream, such as a
    // playlist, or a stream's last part packet) goes on to the player, which then sees the end.
    send(player, pending.data(), pending.size(), MSG_NOSIGNAL);
    pending.clear();
    // Shutting down only the write side lets the player read to the end. The socket itself stays
    // open until the next connection replaces it.
    shutdown(player, SHUT_WR);
    close(program);
    program = -1;
    return;
  }
  const double now = secondsNow();
  pending.append(chunk.data(), static_cast<std::size_t>(n));
  // The HTTP answer comes first; the packets start after its empty line.
  std::size_t at = 0;
  // The value -2 marks "HTTP header not yet passed on". After the header it becomes -1, which no
  // real PAT version equals, so the first PAT always counts as new.
  if (patVersion == -2) {
    const std::size_t end = pending.find("\r\n\r\n");
    // The header is not complete yet; the bytes stay in pending until a later recv completes it.
    if (end == std::string::npos) return;
    patVersion = -1;
    send(player, pending.data(), end + 4, MSG_NOSIGNAL);
    pending.erase(0, end + 4);
  }
  // Only whole packets are examined and sent. For example, with 500 bytes pending, packets at
  // offsets 0 and 188 are handled, at ends at 376, and the last 124 bytes wait for more data.
  for (; at + 188 <= pending.size(); at += 188) {
    const TsView packet = viewOf(reinterpret_cast<const std::uint8_t*>(pending.data() + at), at / 188);
    if (packet.pid == 0 && packet.unitStart) {
      const PatView pat = patOf(packet);
      if (pat.version != patVersion) {
        patVersion = pat.version;
        pmtPid = pat.pmtPid;
        pmtDue = true;
      }
    } else if (pmtDue && packet.pid == pmtPid && packet.unitStart) {
      const std::span<const std::uint8_t> s = sectionStartIn(packet);
      // Follows the MPEG-TS PMT layout: bytes 10 and 11 hold the 12-bit program_info_length, and
      // the first elementary-stream entry starts right after those descriptors. A section shorter
      // than 12 bytes makes loop equal to its size.
      const std::size_t loop = s.size() < 12 ? s.size() : 12 + (((s[10] & 0x0F) << 8) | s[11]);
      // A stream entry is 5 bytes with the stream_type first; if no whole entry fits, 0 is
      // recorded.
      const int streamType = loop + 5 <= s.size() ? s[loop] : 0;
      pmtDue = false;
      std::lock_guard<std::mutex> lock(mutex_);
      arrivals_.push_back({now, streamType});
    }
  }
  const std::size_t whole = at;
  // pending is trimmed only after the bytes were handed to the player.
  if (send(player, pending.data(), whole, MSG_NOSIGNAL) < 0) return;
  pending.erase(0, whole);
}

void ZapTap::run() {
  int player = -1;
  int program = -1;
  int patVersion = -2;
  bool pmtDue = false;
  int pmtPid = -1;
  std::string pending;
  while (!stop_) {
    std::array<pollfd, 3> watched{{{listener_, POLLIN, 0}, {player, POLLIN, 0}, {program, POLLIN, 0}}};
    // A negative descriptor in watched is ignored by poll, so idle slots need no special handling.
    // The 50 ms timeout keeps stop_ checked.
    if (poll(watched.data(), watched.size(), 50) <= 0) continue;
    if ((watched[0].revents & POLLIN) != 0) {
      // A new connection of the player: a new program for it, which ends the older one.
      const int accepted = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted < 0) continue;
      if (player >= 0) close(player);
      if (program >= 0) close(program);
      player = accepted;
      // Each started program's pid is kept so the destructor can wait for it.
      Started started = startProgram(root_, {"-ts"}, static_cast<uid_t>(-1), box_.programEnvironment());
      programs_.push_back(started.pid);
      program = started.client;
      patVersion = -2;
      pmtDue = false;
      pending.clear();
      ++connections_;
      // Returns to poll at once, so the other descriptors are looked at with fresh results.
      continue;
    }
    // poll reports hangup and error even though they were not asked for, so a vanished player is
    // noticed here too.
    if ((watched[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      std::array<char, 4096> request{};
      const ssize_t n = recv(player, request.data(), request.size(), 0);
      if (n <= 0) {
        close(player);
        // The player has gone, so its program is dropped along with it.
        if (program >= 0) close(program);
        player = program = -1;
        continue;
      }
      // Requests are passed through byte for byte, without being parsed.
      send(program, request.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
    if (program >= 0 && (watched[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      forward(player, program, patVersion, pmtDue, pmtPid, pending);
    }
  }
  if (player >= 0) close(player);
  if (program >= 0) close(program);
}

PlayerRun::PlayerRun(const std::vector<std::string>& argv, uid_t user, const std::vector<std::string>& environment) {
  int ends[2];
  // If the pipe cannot be made, pid_ and out_ stay -1, so stop returns -1 and the destructor
  // closes nothing.
  if (pipe2(ends, O_CLOEXEC) != 0) return;
  // Built before fork, so the child of this multi-threaded process only has to exec.
  const ExecImage image(argv, environment);
  pid_ = fork();
  if (pid_ == 0) {
    // dup2 clears close-on-exec on the copies, so the player keeps its stdout and stderr on the
    // pipe while the original ends close at exec.
    dup2(ends[1], 1);
    dup2(ends[1], 2);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    // Gives the player its own process group, so stop can signal everything it spawned.
    setpgid(0, 0);
    // The supplementary groups and gid are dropped before the uid, because after setuid the
    // process could no longer change them. Exit code 126 marks a failed switch, and 127 a failed
    // exec.
    if (user != static_cast<uid_t>(-1) && (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0)) {
      _exit(126);
    }
    image.execSearchingPath();
    _exit(127);
  }
  // Closing the parent's write end lets read see end-of-file once the player and its children are
  // gone.
  close(ends[1]);
  out_ = ends[0];
}

PlayerRun::~PlayerRun() {
  stop();
  if (out_ >= 0) close(out_);
}

void PlayerRun::watch(double seconds, const std::function<void(const std::string&)>& onLine,
                      const std::function<void()>& poll) {
  const double end = secondsNow() + seconds;
  double nextPoll = secondsNow();
  std::string partial;
  while (secondsNow() < end) {
    pollfd watched{out_, POLLIN, 0};
    // The 20 ms timeout keeps the poll callback running even when the player prints nothing.
    const int ready = ::poll(&watched, 1, 20);
    if (ready > 0) {
      std::array<char, 8192> chunk{};
      const ssize_t n = read(out_, chunk.data(), chunk.size());
      if (n <= 0) break;
      partial.append(chunk.data(), static_cast<std::size_t>(n));
      std::size_t newline;
      // Splits at \r as well as \n, so progress lines redrawn with \r arrive one by one. The empty
      // piece left by \r\n is skipped below.
      while ((newline = partial.find_first_of("\r\n")) != std::string::npos) {
        const std::string line = partial.substr(0, newline);
        partial.erase(0, newline + 1);
        if (line.empty()) continue;
        // Per-frame lines are counted by the caller; the rest is what a failure shows.
        if (output_.size() < 20000 && line.find("showinfo") == std::string::npos) output_ += line + "\n";
        onLine(line);
      }
    }
    // The first call to the poll function comes at once, and later calls come at least 100 ms
    // apart.
    if (poll && secondsNow() >= nextPoll) {
      poll();
      nextPoll = secondsNow() + 0.1;
    }
  }
}

int PlayerRun::stop() {
  if (pid_ <= 0) return -1;
  // The negative pid signals the whole process group made in the constructor.
  kill(-pid_, SIGTERM);
  const int status = waitExit(pid_, 5);
  if (status < 0) kill(-pid_, SIGKILL);
  pid_ = -1;
  return status;
}

Progress progressAt(const std::vector<Progress>& samples, double time) {
  Progress found{time, 0, 0};
  for (const Progress& sample : samples) {
    // Samples are expected in time order. For samples at 1.0, 2.0 and 3.0, time 2.5 yields the one
    // at 2.0; before the first sample it yields {time, 0, 0}.
    if (sample.time > time) break;
    found = sample;
  }
  return found;
}

long numberAfter(const std::string& text, const std::string& key) {
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return -1;
  // strtol skips spaces after the key, so "video decoded    :   120" yields 120. If no digits
  // follow, the result is 0.
  return std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

int connectUnix(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (kv::connectUnix(fd, path) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

double mpvProperty(int fd, const std::string& name) {
  const std::string request = "{\"command\":[\"get_property\",\"" + name + "\"]}\n";
  if (!sendAll(fd, request)) return -1;
  std::string answer;
  // Reads until a whole line has come, since one JSON answer ends in a newline.
  while (answer.find('\n') == std::string::npos) {
    const std::string part = receiveAtLeast(fd, 1, 1);
    if (part.empty()) return -1;
    answer += part;
  }
  const std::size_t at = answer.find("\"data\":");
  // 7 is the length of "data": with its quotes. A value that is not a number, such as null, parses
  // as 0.
  return at == std::string::npos ? -1 : std::strtod(answer.c_str() + at + 7, nullptr);
}

VlcStats::~VlcStats() {
  if (fd_ >= 0) close(fd_);
}

bool VlcStats::poll(const std::string& socketPath, long& pictures, long& sound) {
  // Connects on first use and keeps the connection for later polls.
  if (fd_ < 0) fd_ = connectUnix(socketPath);
  if (fd_ < 0) return false;
  sendAll(fd_, "stats\n");
  received_ += receiveAtLeast(fd_, 1, 0.05);
  // The last complete block is used. Erasing through its end marker drops older blocks but keeps
  // any partial block that follows.
  const std::size_t end = received_.rfind("end of statistical info");
  if (end == std::string::npos) return false;
  const std::size_t begin = received_.rfind("begin of statistical info", end);
  // Without a begin marker the block is empty, so both numbers come out as -1 and the call reports
  // false.
  const std::string block = begin == std::string::npos ? std::string() : received_.substr(begin, end - begin);
  received_.erase(0, end + 1);
  pictures = numberAfter(block, "video decoded    :");
  sound = numberAfter(block, "audio decoded    :");
  return pictures >= 0 && sound >= 0;
}

}  // namespace kvtest
