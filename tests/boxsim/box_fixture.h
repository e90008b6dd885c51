// Test equipment for boxsim's own tests: a small transport stream builder, a temporary
// root with boxsim running in it, the device client boxprobe under the interposer, the
// control socket and the request log. Helpers are started by bare names, never by a path.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace boxtest {

using Bytes = std::vector<std::uint8_t>;

// A section with its CRC: table id, extension, version, and the body after byte 7.
Bytes makeSection(std::uint8_t tableId, std::uint16_t extension, std::uint8_t version, const Bytes& body);
struct Elementary {
  std::uint8_t streamType;
  std::uint16_t pid;
  Bytes descriptors;
};
Bytes makePat(const std::vector<std::pair<std::uint16_t, std::uint16_t>>& programs);
Bytes makePmt(std::uint16_t programNumber, std::uint8_t version, std::uint16_t pcrPid, const Bytes& programInfo,
              const std::vector<Elementary>& streams);

// Packets appended to a stream under construction, each PID with its own counter.
struct StreamBuilder {
  Bytes bytes;
  std::uint8_t counters[0x2000] = {};
  void setCounter(std::uint16_t pid, std::uint8_t counter) { counters[pid] = counter; }
  void addSection(std::uint16_t pid, const Bytes& section);
  void addPayload(std::uint16_t pid, std::uint32_t tag, bool withPcr = false, std::uint64_t pcrBase = 0);
  // Adaptation field only: the counter stays where it is.
  void addAdaptationOnly(std::uint16_t pid);
  void addNull();
};

// The test broadcast: three services whose PMTs are testPmt(1..3), PCR on PID 0x101,
// payload on 0x101, 0x102, 0x103, 0x201 and 0x202, counters starting at odd places, one PID
// opening with an adaptation-only packet and one closing with one.
//   1: PMT 0x100, streams 2/0x101, 3/0x102 (eng), 4/0x103 (deu)
//   2: PMT 0x200, a program CA descriptor; 2/0x201 and 3/0x202 with CA descriptors, 6/0x203
//   3: PMT 0x300, sixty audio streams 0x301..0x33c (two packets)
// All at version 5 in the stream; `version` gives the same PMT at another version.
Bytes testPmt(int service, std::uint8_t version = 5);
Bytes makeTestStream();

bool writeFile(const std::string& path, const Bytes& bytes);
std::string hex(const Bytes& bytes);

// A child with pipes to its standard input and output.
struct Child {
  pid_t pid = -1;
  int input = -1;
  int output = -1;
  std::string pending;
};

class BoxTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes the stream to the root and starts boxsim on it with these extra arguments.
  void startBox(const Bytes& stream, const std::vector<std::string>& arguments);
  // Starts boxprobe with libboxdev.so preloaded; ask() sends one command line, returns the answer line.
  // A second program, `otherProbe`, is started and asked the same way.
  void startProbe(Child& which);
  void startProbe() { startProbe(probe); }
  std::string ask(Child& which, const std::string& command);
  std::string ask(const std::string& command) { return ask(probe, command); }
  // One command to the control socket, the answer line without its line break.
  std::string control(const std::string& command);
  std::vector<std::string> logLines();
  // Reads the DVR descriptor (non-blocking) for at least `seconds` and until 20 packets came,
  // and returns the PIDs seen, "257,258"; "misaligned" when a read was not whole packets,
  // the failing answer when a read failed otherwise than with EAGAIN.
  std::string pidsSeen(int fd, double seconds);
  // Repeats `control(command)` until the answer contains `text`; false after `seconds`.
  bool waitForControl(const std::string& command, const std::string& text, double seconds);

  std::string root;
  std::string toolDir;
  Child box;
  Child probe;
  Child otherProbe;
};

// "ok 5" -> 5; -1 for any other answer.
int okNumber(const std::string& answer);
bool contains(const std::string& text, const std::string& part);

}  // namespace boxtest
