// The runtime folder: made 0700 when missing, used when it is this user's folder that nobody
// else may write, refused with a line when anything else lies at its path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/log_capture.h"
#include "config/runtime_folder.h"

namespace {

TEST(RuntimeFolder, OnlyThisUsersFolderThatNobodyElseWritesIsUsed) {
  struct Case {
    const char* what;
    const char* make;  // a shell command run in <root>/run, "" for nothing
    bool used;
    const char* line;
  };
  const Case cases[] = {
      {"missing", "", true, ""},
      {"this user's folder", "mkdir -m 700 kalvinter", true, ""},
      {"a link to this user's folder", "mkdir -m 700 elsewhere && ln -s elsewhere kalvinter", false,
       "a link or no folder, not used"},
      {"a dangling link", "ln -s missing kalvinter", false, "a link or no folder, not used"},
      {"a file", "touch kalvinter", false, "a link or no folder, not used"},
      {"another user's folder", "mkdir -m 700 kalvinter && chown 65534 kalvinter", false,
       "another user's or writable by others, not used"},
      {"a folder others may write", "mkdir -m 777 kalvinter", false, "another user's or writable by others, not used"},
      {"a folder its group may write", "mkdir -m 770 kalvinter", false, "another user's or writable by others, not used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char pattern[] = "/tmp/kv_runtime_XXXXXX";
    const std::string root = mkdtemp(pattern);
    ASSERT_EQ(std::system(("mkdir " + root + "/run && cd " + root + "/run && " + (*c.make ? c.make : "true")).c_str()), 0);
    setenv("KALVINTER_ROOT", root.c_str(), 1);
    const std::string path = root + "/run/kalvinter";
    EXPECT_EQ(kv::runtimeFolderPath(), path);
    kvtest::LogCapture log;
    const int fd = kv::openRuntimeFolder();
    EXPECT_EQ(fd >= 0, c.used) << log.text();
    if (fd >= 0) {
      struct stat status{};
      ASSERT_EQ(lstat(path.c_str(), &status), 0);
      EXPECT_TRUE(S_ISDIR(status.st_mode));
      EXPECT_EQ(status.st_mode & 0777, 0700u);
      close(fd);
    } else {
      EXPECT_NE(log.text().find("runtime folder " + path + ": " + c.line), std::string::npos) << log.text();
    }
    struct stat status{};
    EXPECT_NE(lstat((root + "/run/missing").c_str(), &status), 0) << "a dangling link creates nothing";
    unsetenv("KALVINTER_ROOT");
    std::system(("rm -rf " + root).c_str());
  }
}

}  // namespace
