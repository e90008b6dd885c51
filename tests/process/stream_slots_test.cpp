// Stream slots counted across open file descriptions of one slot file: each description holds
// its own bytes, and a slot comes free when its holder releases it, closes the file or dies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/log_capture.h"
#include "process/stream_slots.h"

namespace {

// A runtime folder of the test's own, opened as start-up opens the real one.
struct SlotFolder {
  std::string path;
  int fd = -1;
  SlotFolder() {
    char pattern[] = "/tmp/kv_slots_XXXXXX";
    path = mkdtemp(pattern);
    fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  ~SlotFolder() {
    close(fd);
    std::system(("rm -rf " + path).c_str());
  }
  SlotFolder(const SlotFolder&) = delete;
  SlotFolder& operator=(const SlotFolder&) = delete;
  std::string slotFile() const { return path + "/slots"; }
};

TEST(StreamSlots, TwoDescriptionsShareTheCount) {
  SlotFolder folder;
  kv::StreamSlots first;
  kv::StreamSlots second;
  ASSERT_TRUE(kv::openStreamSlots(first, folder.fd));
  ASSERT_TRUE(kv::openStreamSlots(second, folder.fd));
  struct stat status{};
  ASSERT_EQ(stat(folder.slotFile().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  EXPECT_EQ(kv::takeStreamSlot(first, 3), 0);
  EXPECT_EQ(kv::takeStreamSlot(second, 3), 1);
  EXPECT_EQ(kv::takeStreamSlot(first, 3), 2);  // its own slot 0 is not taken twice
  EXPECT_EQ(kv::takeStreamSlot(first, 3), std::nullopt);
  EXPECT_EQ(kv::takeStreamSlot(second, 3), std::nullopt);
  // Fewer slots than are held: nobody new gets in.
  EXPECT_EQ(kv::takeStreamSlot(second, 2), std::nullopt);

  kv::releaseStreamSlot(first, 0);
  kv::releaseStreamSlot(first, 0);  // twice changes nothing
  EXPECT_EQ(kv::takeStreamSlot(second, 3), 0);
  EXPECT_EQ(kv::takeStreamSlot(first, 3), std::nullopt);

  // Closing the file releases every slot it held (1 and 0 of the second).
  kv::closeStreamSlots(second);
  EXPECT_EQ(kv::takeStreamSlot(first, 3), 0);
  EXPECT_EQ(kv::takeStreamSlot(first, 3), 1);
  kv::closeStreamSlots(first);
}

TEST(StreamSlots, NoneFreeAndBounds) {
  SlotFolder folder;
  kv::StreamSlots slots;
  EXPECT_EQ(kv::takeStreamSlot(slots, 1), std::nullopt);  // not open
  ASSERT_TRUE(kv::openStreamSlots(slots, folder.fd));
  EXPECT_EQ(kv::takeStreamSlot(slots, 0), std::nullopt);
  EXPECT_EQ(kv::takeStreamSlot(slots, -5), std::nullopt);
  for (int index = 0; index < kv::kMaxStreamSlots; ++index) EXPECT_EQ(kv::takeStreamSlot(slots, 100), index);
  EXPECT_EQ(kv::takeStreamSlot(slots, 100), std::nullopt);
  kv::releaseStreamSlot(slots, kv::kMaxStreamSlots);  // out of range: ignored
  kv::releaseStreamSlot(slots, -1);
  kv::closeStreamSlots(slots);
}

TEST(StreamSlots, FreedWhenTheHolderDies) {
  SlotFolder folder;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    kv::StreamSlots held;
    const bool took = kv::openStreamSlots(held, folder.fd) && kv::takeStreamSlot(held, 1) == 0;
    const char report = took ? 'y' : 'n';
    if (write(ready[1], &report, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char report = 0;
  ASSERT_EQ(read(ready[0], &report, 1), 1);
  close(ready[0]);
  ASSERT_EQ(report, 'y');

  kv::StreamSlots slots;
  ASSERT_TRUE(kv::openStreamSlots(slots, folder.fd));
  EXPECT_EQ(kv::takeStreamSlot(slots, 1), std::nullopt);
  kill(child, SIGKILL);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_EQ(kv::takeStreamSlot(slots, 1), 0);
  kv::closeStreamSlots(slots);
}

// What lies at the slot file's path is not taken on trust: the program runs as root.
TEST(StreamSlots, RefusesWhatIsNoRegularFile) {
  struct Case {
    const char* what;
    std::string (*make)(const SlotFolder&);  // a shell command that puts it there
    const char* line;
  };
  const Case cases[] = {
      {"link to a file", [](const SlotFolder& f) { return "touch " + f.path + "/target && ln -s target " + f.slotFile(); },
       "cannot open"},
      {"dangling link", [](const SlotFolder& f) { return "ln -s missing " + f.slotFile(); }, "cannot open"},
      {"directory", [](const SlotFolder& f) { return "mkdir " + f.slotFile(); }, "cannot open"},
      {"another user's file", [](const SlotFolder& f) { return "touch " + f.slotFile() + " && chown 65534 " + f.slotFile(); },
       "is not a regular file of this user"},
      {"FIFO", [](const SlotFolder& f) { return "mkfifo " + f.slotFile(); }, "is not a regular file of this user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SlotFolder folder;
    ASSERT_EQ(std::system(c.make(folder).c_str()), 0);
    kvtest::LogCapture log;
    kv::StreamSlots slots;
    EXPECT_FALSE(kv::openStreamSlots(slots, folder.fd));
    EXPECT_EQ(slots.fd, -1);
    EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    struct stat status{};
    EXPECT_NE(stat((folder.path + "/missing").c_str(), &status), 0);  // a dangling link creates nothing
  }
}

}  // namespace
