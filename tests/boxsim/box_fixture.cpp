/*
 * Runs the box simulator and the probe as child processes and builds the MPEG transport streams
 * they play. Section helpers add the header and CRC, PAT and PMT builders fill the bodies, and
 * StreamBuilder packs sections and payloads into 188-byte packets, each PID with its own
 * continuity counter; makeTestStream combines three services. SetUp makes a temporary root,
 * startBox writes the stream there and starts boxsim, polling its control socket for "mark ready",
 * and startProbe starts boxprobe with the device library preloaded. ask talks line by line over a
 * child's pipes, control opens a new Unix socket per command, and TearDown stops the children and
 * removes the root.
 */
#include "box_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "common/exec_image.h"
#include "config/unix_socket.h"
#include "common/hex_match.h"

namespace boxtest {

namespace {

using kvtest::ExecImage;

// The MPEG-2 section CRC: MSB first, start value 0xFFFFFFFF, polynomial 0x04C11DB7, no reflection
// and no final XOR.
std::uint32_t crc32(const Bytes& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t byte : bytes) {
    crc ^= static_cast<std::uint32_t>(byte) << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

void push16(Bytes& bytes, std::uint16_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value >> 8));
  bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

Child spawn(const std::string& path, const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const std::string& errorFile) {
  int toChild[2];
  int fromChild[2];
  // Both pipes are close-on-exec; the dup2 copies onto 0 and 1 are not, so the child keeps only
  // its stdin and stdout across exec.
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return Child{};
  // Prepared in the parent before fork, so the child only has to call exec on it.
  const ExecImage image(argv, environment);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // A test that dies before its TearDown still takes its helpers along.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, the death signal would never come; a changed
    // parent pid ends the child instead.
    if (getppid() != parent) _exit(127);
    dup2(toChild[0], 0);
    dup2(fromChild[1], 1);
    int error = open(errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // If the error file cannot be opened, the child keeps the test's own stderr.
    if (error >= 0) dup2(error, 2);
    image.exec(path.c_str());
    _exit(127);
  }
  // The parent drops the child's ends, so reading output sees end of file once the child exits.
  close(toChild[0]);
  close(fromChild[1]);
  Child child;
  child.pid = pid;
  child.input = toChild[1];
  child.output = fromChild[0];
  return child;
}

// SIGTERM first, then up to 200 checks 10 ms apart (about 2 s) before SIGKILL and a blocking wait;
// the Child is reset either way.
void stop(Child& child) {
  if (child.input >= 0) close(child.input);
  if (child.output >= 0) close(child.output);
  if (child.pid > 0) {
    kill(child.pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(child.pid, nullptr, WNOHANG) == child.pid) {
        child = Child{};
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
  }
  child = Child{};
}

// Bytes read past the newline stay in pending for the next call; gives "(no answer)" at the
// deadline and "(closed)" on end of file or a read error.
std::string readLine(Child& child, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  for (;;) {
    std::size_t end = child.pending.find('\n');
    if (end != std::string::npos) {
      std::string line = child.pending.substr(0, end);
      child.pending.erase(0, end + 1);
      return line;
    }
    long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return "(no answer)";
    pollfd wait{child.output, POLLIN, 0};
    // A timeout or interrupted poll loops back, so the time left is recomputed and checked.
    if (poll(&wait, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[65536];
    ssize_t n = read(child.output, chunk, sizeof chunk);
    if (n <= 0) return "(closed)";
    child.pending.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

// Long-form header: table id, two length bytes filled in later, the extension, a version byte with
// the reserved and current-next bits set, and section numbers 0 and 0.
Bytes makeSection(std::uint8_t tableId, std::uint16_t extension, std::uint8_t version, const Bytes& body) {
  Bytes section{tableId, 0, 0};
  push16(section, extension);
  section.push_back(static_cast<std::uint8_t>(0xC1 | (version & 0x1F) << 1));
  section.push_back(0);
  section.push_back(0);
  section.insert(section.end(), body.begin(), body.end());
  // Counts the bytes after the length field plus the 4 CRC bytes: an empty body gives 8 - 3 + 4 =
  // 9.
  std::uint16_t length = static_cast<std::uint16_t>(section.size() - 3 + 4);
  section[1] = static_cast<std::uint8_t>(0xB0 | length >> 8);
  section[2] = static_cast<std::uint8_t>(length & 0xFF);
  // The CRC covers the whole section and goes on big-endian.
  std::uint32_t crc = crc32(section);
  for (int shift = 24; shift >= 0; shift -= 8) section.push_back(static_cast<std::uint8_t>(crc >> shift));
  return section;
}

Bytes makePat(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& programs) {
  Bytes body;
  for (auto [number, pid] : programs) {
    push16(body, number);
    // The three reserved bits above the 13-bit PID are set.
    push16(body, static_cast<std::uint16_t>(0xE000 | pid));
  }
  return makeSection(0x00, 1, 0, body);
}

Bytes makePmt(std::uint16_t programNumber, std::uint8_t version, std::uint16_t pcrPid, const Bytes& programInfo,
              const std::vector<Elementary>& streams) {
  Bytes body;
  push16(body, static_cast<std::uint16_t>(0xE000 | pcrPid));
  // Program info length, with the four reserved bits set.
  push16(body, static_cast<std::uint16_t>(0xF000 | programInfo.size()));
  body.insert(body.end(), programInfo.begin(), programInfo.end());
  for (const Elementary& stream : streams) {
    body.push_back(stream.streamType);
    push16(body, static_cast<std::uint16_t>(0xE000 | stream.pid));
    push16(body, static_cast<std::uint16_t>(0xF000 | stream.descriptors.size()));
    body.insert(body.end(), stream.descriptors.begin(), stream.descriptors.end());
  }
  return makeSection(0x02, programNumber, version, body);
}

void StreamBuilder::addSection(std::uint16_t pid, const Bytes& section) {
  std::size_t at = 0;
  bool first = true;
  // Runs at least once, so an empty section still yields one packet; only the first has the start
  // flag and a pointer field of 0.
  while (at < section.size() || first) {
    Bytes packet{0x47, static_cast<std::uint8_t>((first ? 0x40 : 0x00) | pid >> 8), static_cast<std::uint8_t>(pid & 0xFF),
                 static_cast<std::uint8_t>(0x10 | counters[pid])};
    counters[pid] = static_cast<std::uint8_t>((counters[pid] + 1) & 0x0F);
    if (first) packet.push_back(0);
    while (packet.size() < 188 && at < section.size()) packet.push_back(section[at++]);
    packet.resize(188, 0xFF);
    bytes.insert(bytes.end(), packet.begin(), packet.end());
    first = false;
  }
}

void StreamBuilder::addPayload(std::uint16_t pid, std::uint32_t tag, bool withPcr, std::uint64_t pcrBase) {
  Bytes packet{0x47, static_cast<std::uint8_t>(pid >> 8), static_cast<std::uint8_t>(pid & 0xFF),
               static_cast<std::uint8_t>((withPcr ? 0x30 : 0x10) | counters[pid])};
  counters[pid] = static_cast<std::uint8_t>((counters[pid] + 1) & 0x0F);
  if (withPcr) {
    // Adaptation field of 7 bytes with the PCR flag: the top 32 bits of the 33-bit base in four
    // bytes, the lowest bit on top of the fifth with the reserved bits, and a zero extension;
    // round 2 gives base 1800.
    packet.insert(packet.end(), {7, 0x10, static_cast<std::uint8_t>(pcrBase >> 25), static_cast<std::uint8_t>(pcrBase >> 17),
                                 static_cast<std::uint8_t>(pcrBase >> 9), static_cast<std::uint8_t>(pcrBase >> 1),
                                 static_cast<std::uint8_t>((pcrBase & 1) << 7 | 0x7E), 0});
  }
  // The 4-byte tag, big-endian, then 0xA5 filler.
  for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(static_cast<std::uint8_t>(tag >> shift));
  packet.resize(188, 0xA5);
  bytes.insert(bytes.end(), packet.begin(), packet.end());
}

void StreamBuilder::addAdaptationOnly(std::uint16_t pid) {
  // A packet without payload repeats the last counter sent on the PID: the counter minus 1, mod
  // 16, and it does not advance.
  std::uint8_t previous = static_cast<std::uint8_t>((counters[pid] + 15) & 0x0F);
  Bytes packet{0x47, static_cast<std::uint8_t>(pid >> 8), static_cast<std::uint8_t>(pid & 0xFF),
               static_cast<std::uint8_t>(0x20 | previous), 183, 0x00};
  packet.resize(188, 0xFF);
  bytes.insert(bytes.end(), packet.begin(), packet.end());
}

void StreamBuilder::addNull() {
  // Null packet on PID 0x1FFF, counter always 0.
  Bytes packet{0x47, 0x1F, 0xFF, 0x10};
  packet.resize(188, 0xFF);
  bytes.insert(bytes.end(), packet.begin(), packet.end());
}

Bytes testPmt(int service, std::uint8_t version) {
  if (service == 1)
    return makePmt(1, version, 0x101, {},
                   {{0x02, 0x101, {}}, {0x03, 0x102, {0x0A, 4, 'e', 'n', 'g', 0}}, {0x04, 0x103, {0x0A, 4, 'd', 'e', 'u', 0}}});
  if (service == 2) {
    Bytes videoCa{0x09, 50, 0x0B, 0x01, 0xE0, 0x51};
    // Filled with 0x11 up to 52 bytes, so the declared length of 50 plus the 2-byte header
    // matches.
    videoCa.resize(52, 0x11);
    Bytes audioCa{0x0A, 4, 'd', 'e', 'u', 0, 0x09, 50, 0x0B, 0x02, 0xE0, 0x52};
    // 6 bytes of the first descriptor plus 2 + 50 of the second give 58.
    audioCa.resize(58, 0x22);
    return makePmt(2, version, 0x201, {0x09, 4, 0x0B, 0x00, 0xE0, 0x50},
                   {{0x02, 0x201, videoCa}, {0x03, 0x202, audioCa}, {0x06, 0x203, {0x0A, 4, 'e', 'n', 'g', 0}}});
  }
  // Any other service number: 60 streams of type 0x03 on PIDs 0x301 to 0x33C.
  std::vector<Elementary> many;
  for (std::uint16_t i = 0; i < 60; ++i) many.push_back({0x03, static_cast<std::uint16_t>(0x301 + i), {}});
  return makePmt(3, version, 0x301, {}, many);
}

Bytes makeTestStream() {
  StreamBuilder stream;
  stream.setCounter(0x101, 7);
  stream.setCounter(0x102, 13);
  stream.setCounter(0x103, 9);
  stream.setCounter(0x202, 5);
  Bytes pat = makePat({{1, 0x100}, {2, 0x200}, {3, 0x300}});
  // Sent before any payload on 0x103, so it carries counter 8 (9 - 1).
  stream.addAdaptationOnly(0x103);
  for (std::uint32_t round = 0; round < 40; ++round) {
    // PAT and the three PMTs go out in rounds 0, 10, 20 and 30.
    if (round % 10 == 0) {
      stream.addSection(0x0000, pat);
      stream.addSection(0x100, testPmt(1));
      stream.addSection(0x200, testPmt(2));
      stream.addSection(0x300, testPmt(3));
    }
    stream.addPayload(0x101, round, true, round * 900);
    stream.addPayload(0x102, round);
    stream.addPayload(0x103, round);
    stream.addPayload(0x201, round);
    stream.addPayload(0x202, round);
    stream.addNull();
  }
  // After 40 payloads 0x102's counter is (13 + 40) mod 16 = 5, so this packet repeats 4, the
  // counter of the last payload.
  stream.addAdaptationOnly(0x102);
  return stream.bytes;
}

bool writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // True only if the stream's state is still good after the write.
  return static_cast<bool>(file);
}

std::string hex(const Bytes& bytes) { return kvtest::hexOf(bytes); }

int okNumber(const std::string& answer) {
  if (answer.rfind("ok ", 0) != 0) return -1;
  // "ok N" gives N and any other answer -1; a non-numeric N gives 0.
  return std::atoi(answer.c_str() + 3);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

void BoxTest::SetUp() {
  const char* build = std::getenv("KV_BUILD_DIR");
  ASSERT_NE(build, nullptr) << "KV_BUILD_DIR names the build folder";
  toolDir = std::string(build) + "/tools/boxsim";
  char pattern[] = "/tmp/boxsimtest.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  root = pattern;
  // A write to a dead child then fails with an error instead of ending the test.
  signal(SIGPIPE, SIG_IGN);
}

void BoxTest::TearDown() {
  // The probes stop before the box they talk to.
  stop(otherProbe);
  stop(probe);
  stop(box);
  std::error_code ignored;
  if (!root.empty()) std::filesystem::remove_all(root, ignored);
}

void BoxTest::startBox(const Bytes& stream, const std::vector<std::string>& arguments) {
  std::string file = root + "/broadcast.ts";
  ASSERT_TRUE(writeFile(file, stream));
  std::vector<std::string> argv{"boxsim", "--root", root};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  argv.push_back(file);
  box = spawn(toolDir + "/boxsim", argv, {}, root + "/boxsim.err");
  ASSERT_GT(box.pid, 0);
  // Up to 500 tries 10 ms apart, each with its own control connection and up to 10 s of waiting.
  for (int i = 0; i < 500; ++i) {
    if (contains(control("mark ready"), "ok")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "boxsim did not come up";
}

void BoxTest::startProbe(Child& which) {
  // Under AddressSanitizer a preloaded library comes before the sanitizer's runtime, which
  // it accepts only when told so.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  // Appended to any ASAN_OPTIONS the test already runs with.
  std::string asanOptions = std::string("ASAN_OPTIONS=") + (sanitizer ? sanitizer : "") + ":verify_asan_link_order=0";
  which = spawn(toolDir + "/boxprobe", {"boxprobe"},
                {"LD_PRELOAD=" + toolDir + "/libboxdev.so", "KALVINTER_ROOT=" + root, asanOptions},
                root + "/boxprobe.err");
  ASSERT_GT(which.pid, 0);
}

std::string BoxTest::ask(Child& which, const std::string& command) {
  std::string line = command + "\n";
  // A short write is taken as a failure; an answer is awaited for up to 20 s.
  if (write(which.input, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "(write failed)";
  return readLine(which, 20);
}

std::string BoxTest::control(const std::string& command) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (kv::connectUnix(fd, root + "/run/boxsim/control") != 0) {
    close(fd);
    return "(unreachable)";
  }
  std::string line = command + "\n";
  send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  // A Child with only output set lets readLine wait up to 10 s on the socket; bytes after the
  // first line are dropped with it.
  Child reader;
  reader.output = fd;
  std::string answer = readLine(reader, 10);
  close(fd);
  return answer;
}

std::vector<std::string> BoxTest::logLines() {
  std::ifstream file(root + "/run/boxsim/requests.jsonl");
  std::vector<std::string> lines;
  // A missing log file yields no lines.
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

std::string BoxTest::pidsSeen(int fd, double seconds) {
  std::set<int> pids;
  long packets = 0;
  std::string d = std::to_string(fd);
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  // Reads for at least `seconds` and until 20 packets are counted, but never past 20 s.
  while ((elapsed() < seconds || packets < 20) && elapsed() < 20) {
    if (ask("select " + d + " 1000") != "ready") continue;
    std::string answer = ask("tsread " + d + " 94000");
    // "fail 11" is retried like a select that is not ready.
    if (answer == "fail 11") continue;
    int bytes = 0;
    int aligned = 0;
    char list[4096] = {};
    // An answer without the byte count and alignment flag is returned as it stands; the PID list
    // is at most 4095 characters.
    if (std::sscanf(answer.c_str(), "ts %d %d %4095s", &bytes, &aligned, list) < 2) return answer;
    if (aligned != 1) return "misaligned";
    packets += bytes / 188;
    for (char* item = std::strtok(list, ","); item != nullptr; item = std::strtok(nullptr, ",")) pids.insert(std::atoi(item));
  }
  std::string text;
  // The set gives the PIDs sorted and once each, in decimal, joined by commas.
  for (int pid : pids) text += (text.empty() ? "" : ",") + std::to_string(pid);
  return text;
}

bool BoxTest::waitForControl(const std::string& command, const std::string& text, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  // Asks again every 20 ms; true on the first answer that contains the text.
  while (std::chrono::steady_clock::now() < deadline) {
    if (contains(control(command), text)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace boxtest
