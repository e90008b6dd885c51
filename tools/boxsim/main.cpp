// boxsim: a stand-in for the set-top box around the unmodified program. It plays a
// transport stream file as the broadcast, serves the demux and DVR devices to programs that
// preload libboxdev.so, runs the CA daemon, and takes commands on a control socket.
//
//   boxsim [--root DIR] [--rate BPS] [--service N|NAME] [--autozap SECONDS]
//          [--dvr-buffer BYTES] [--max-filters N] [--ca-socket PATH] [--control PATH]
//          [--log PATH] [--tick-us N] FILE.ts
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ca_daemon.h"
#include "control.h"
#include "demux.h"
#include "device_protocol.h"
#include "device_server.h"
#include "event_loop.h"
#include "player.h"
#include "request_log.h"
#include "stream_file.h"

namespace {

using namespace boxsim;

// Size of the socket path arrays, the same size deviceSocketPath fills; the log is a plain file
// and gets a larger array.
constexpr std::size_t kPathSize = 108;

// Path arrays left empty mean not given; main fills them from the root. A rate of 0 means the rate
// is taken from the stream's PCR.
struct Options {
  const char* root = "";
  const char* file = nullptr;
  std::uint64_t rate = 0;
  const char* service = nullptr;
  double autozapSeconds = 0;
  DemuxSettings demux;
  std::array<char, kPathSize> caSocket{};
  std::array<char, kPathSize> control{};
  std::array<char, 4096> log{};
  long tickMicros = 1000;
};

void usage() {
  std::fprintf(stderr,
               "usage: boxsim [--root DIR] [--rate BPS] [--service N|NAME] [--autozap SECONDS]\n"
               "              [--dvr-buffer BYTES] [--max-filters N] [--ca-socket PATH] [--control PATH]\n"
               "              [--log PATH] [--tick-us N] FILE.ts\n"
               "Paths default to the root (--root, else KALVINTER_ROOT): tmp/.listen.camd.socket,\n"
               "run/boxsim/control, run/boxsim/requests.jsonl; the devices are served at run/boxsim/devices.\n");
}

// False when the value and its terminator do not fit, so a 108-character path is rejected.
bool copyPath(std::span<char> out, const char* value) {
  int n = std::snprintf(out.data(), out.size(), "%s", value);
  return n >= 0 && static_cast<std::size_t>(n) < out.size();
}

// Leaves a path given on the command line alone. For example, root /srv/box and
// /run/boxsim/control give /srv/box/run/boxsim/control.
bool rootedDefault(std::span<char> out, const char* root, const char* path) {
  if (out[0] != '\0') return true;
  int n = std::snprintf(out.data(), out.size(), "%s%s", root, path);
  if (n < 0 || static_cast<std::size_t>(n) >= out.size()) {
    std::fprintf(stderr, "boxsim: path too long: %s%s\n", root, path);
    return false;
  }
  return true;
}

// The whole text must be consumed, so "12k" and "" both fail.
bool parseNumber(const char* text, std::uint64_t& value) {
  char* end = nullptr;
  value = std::strtoull(text, &end, 10);
  return end != text && *end == '\0';
}

// KALVINTER_ROOT is read first, so --root wins wherever it appears. An argument not starting with
// "--" is the stream file, and a second one fails. Every option takes the following argument as
// its value, and a missing value fails.
bool parseOptions(int argc, char** argv, Options& options) {
  if (const char* root = std::getenv("KALVINTER_ROOT")) options.root = root;
  for (int i = 1; i < argc; ++i) {
    const char* option = argv[i];
    if (option[0] != '-' || option[1] != '-') {
      if (options.file != nullptr) return false;
      options.file = option;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    std::uint64_t number = 0;
    if (std::strcmp(option, "--root") == 0) {
      options.root = value;
    } else if (std::strcmp(option, "--rate") == 0) {
      if (!parseNumber(value, options.rate) || options.rate == 0) return false;
    } else if (std::strcmp(option, "--service") == 0) {
      options.service = value;
    } else if (std::strcmp(option, "--autozap") == 0) {
      options.autozapSeconds = std::strtod(value, nullptr);
      // The negated comparison also rejects NaN.
      if (!(options.autozapSeconds >= 0)) return false;
    } else if (std::strcmp(option, "--dvr-buffer") == 0) {
      // At least one packet and at most 2^28 bytes (256 MiB).
      if (!parseNumber(value, number) || number < kPacketSize || number > (1u << 28)) return false;
      options.demux.dvrBufferSize = number;
    } else if (std::strcmp(option, "--max-filters") == 0) {
      if (!parseNumber(value, number) || number == 0 || number > kMaxFilters) return false;
      options.demux.maxFilters = number;
    } else if (std::strcmp(option, "--ca-socket") == 0) {
      if (!copyPath(options.caSocket, value)) return false;
    } else if (std::strcmp(option, "--control") == 0) {
      if (!copyPath(options.control, value)) return false;
    } else if (std::strcmp(option, "--log") == 0) {
      if (!copyPath(options.log, value)) return false;
    } else if (std::strcmp(option, "--tick-us") == 0) {
      // Kept between 100 µs and 100 ms, so makeTicker's nanoseconds stay below one second.
      if (!parseNumber(value, number) || number < 100 || number > 100000) return false;
      options.tickMicros = static_cast<long>(number);
    } else {
      return false;
    }
  }
  return options.file != nullptr;
}

// Both the first expiry and the period are set to one tick; the default 1000 µs gives 1,000,000
// ns. tv_sec stays 0 because the range check caps micros at 100000.
int makeTicker(long micros) {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (fd < 0) return -1;
  itimerspec period{};
  period.it_interval.tv_nsec = micros * 1000;
  period.it_value.tv_nsec = micros * 1000;
  timerfd_settime(fd, 0, &period, nullptr);
  return fd;
}

// The signals are blocked before signalfd so they queue on the descriptor instead of running their
// default action and ending the process.
int makeSignalFd() {
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGTERM);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGHUP);
  sigprocmask(SIG_BLOCK, &stopping, nullptr);
  return signalfd(-1, &stopping, SFD_NONBLOCK | SFD_CLOEXEC);
}

// Written after every server has started, so the record shows the stream's PCR rate, packet count
// and the player state the run begins with.
void logStart(const Options& options) {
  JsonLine& line = logScratch();
  logRecordBegin(line, "start");
  jsonString(line, "file", options.file);
  jsonString(line, "root", options.root);
  jsonInt(line, "pcrRate", static_cast<long long>(streamPcrRate()));
  jsonInt(line, "packets", static_cast<long long>(streamPackets().size()));
  jsonInt(line, "dvrBuffer", static_cast<long long>(options.demux.dvrBufferSize));
  jsonString(line, "caSocket", options.caSocket.data());
  appendPlayerState(line);
  logRecordWrite(line);
}

// --service goes through findService; otherwise the first service with a PMT is chosen. -1 when
// there is none.
int firstServiceIndex(const Options& options) {
  if (options.service != nullptr) return findService(options.service);
  std::span<const Service> services = streamServices();
  for (std::size_t i = 0; i < services.size(); ++i)
    if (services[i].pmtLength > 0) return static_cast<int>(i);
  return -1;
}

// A signal only clears running; main stops once the current dispatch returns.
void dispatch(const epoll_event& event, int ticker, bool& running) {
  std::uint32_t index = eventIndex(event);
  switch (eventSource(event)) {
    case Source::signal:
      running = false;
      break;
    case Source::tick: {
      std::uint64_t expirations = 0;
      // Reading the expiration count clears the timer's readiness. Missed expirations still make a
      // single tick, and the player, CA daemon and autozap all see the same now.
      if (read(ticker, &expirations, sizeof expirations) < 0) break;
      std::uint64_t now = monotonicNs();
      playerTick(now);
      caTick(now);
      autozapTick(now);
      break;
    }
    case Source::deviceListener:
      acceptDeviceConnection();
      break;
    case Source::deviceConnection:
      serveDeviceConnection(index);
      break;
    case Source::caListener:
      acceptCaClient();
      break;
    case Source::caClient:
      serveCaClient(index);
      break;
    case Source::controlListener:
      acceptControlClient();
      break;
    case Source::controlClient:
      serveControlClient(index);
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, options)) {
    usage();
    return 2;
  }
  // Filled by deviceSocketPath from the root; it is not an option.
  std::array<char, kPathSize> devices{};
  if (!rootedDefault(options.caSocket, options.root, "/tmp/.listen.camd.socket") ||
      !rootedDefault(options.control, options.root, "/run/boxsim/control") ||
      !rootedDefault(options.log, options.root, "/run/boxsim/requests.jsonl") ||
      !deviceSocketPath(options.root, devices)) {
    std::fprintf(stderr, "boxsim: the root %s makes socket paths too long\n", options.root);
    return 1;
  }
  // Ignoring SIGPIPE makes writes to a client that has gone fail with EPIPE instead of ending
  // boxsim.
  signal(SIGPIPE, SIG_IGN);
  if (!loadStream(options.file)) return 1;
  // The service is checked against the loaded stream before anything starts, so a bad --service
  // exits with nothing to undo.
  int serviceIndex = firstServiceIndex(options);
  if (serviceIndex < 0) {
    std::fprintf(stderr, "boxsim: no service %s with a PMT in %s\n", options.service ? options.service : "", options.file);
    return 1;
  }
  std::uint64_t now = monotonicNs();
  if (!startPlayer(options.rate, now)) {
    std::fprintf(stderr, "boxsim: %s has no PCR to take its rate from; give --rate\n", options.file);
    return 1;
  }
  configureDemux(options.demux);
  // Created before the servers so a stop signal during start-up waits in the event loop.
  int signals = makeSignalFd();
  int ticker = makeTicker(options.tickMicros);
  if (!createEventLoop() || signals < 0 || ticker < 0 || !watchFd(signals, Source::signal, 0) ||
      !watchFd(ticker, Source::tick, 0)) {
    std::fprintf(stderr, "boxsim: cannot set up the event loop\n");
    return 1;
  }
  // The log's folder is made along with the control socket's.
  bool started = startControl(options.control.data()) && openRequestLog(options.log.data()) &&
                 startDeviceServer(devices.data()) &&
                 startCaDaemon(options.caSocket.data(), static_cast<std::size_t>(serviceIndex));
  // The && chain stops at the first failure, so services after it are never started before the
  // stop calls run.
  if (!started) {
    stopDeviceServer();
    stopCaDaemon();
    stopControl();
    return 1;
  }
  setAutozap(options.autozapSeconds, now);
  logStart(options);
  std::fprintf(stderr, "boxsim: playing %s (%zu packets, %zu services); control socket %s\n", options.file,
               streamPackets().size(), streamServices().size(), options.control.data());

  std::array<epoll_event, 64> events{};
  bool running = true;
  while (running) {
    // An infinite timeout is fine because the ticker wakes the loop every tick.
    int count = waitEvents(events, -1);
    // Checking running in the loop drops the rest of a batch once a stop signal is dispatched.
    for (int i = 0; i < count && running; ++i) dispatch(events[static_cast<std::size_t>(i)], ticker, running);
  }

  // The stop record is written while the log is still open, before the servers are torn down.
  JsonLine& line = logScratch();
  logRecordBegin(line, "stop");
  logRecordWrite(line);
  stopDeviceServer();
  stopCaDaemon();
  stopControl();
  closeRequestLog();
  return 0;
}
