// The configuration parser: line rules of the main file, the GUI file's one key, the
// choice of the main file and the KALVINTER_ROOT prefix.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/log_capture.h"
#include "config/config.h"

namespace {

// Turns the field behind a key into text so the table cases compare strings; char-array fields
// read up to their NUL, numbers go through to_string, and an unknown key gives "?".
std::string valueOf(const kv::Config& c, std::string_view key) {
  if (key == "logfile") return c.logfile.data();
  if (key == "pmtsocket") return c.pmtsocket.data();
  if (key == "duvaneconfigfile") return c.duvaneconfigfile.data();
  if (key == "audiochannelspriority") return c.audiochannelspriority.data();
  if (key == "fileroot") return c.fileroot.data();
  if (key == "buffersize") return std::to_string(c.buffersize);
  if (key == "delayafterzap") return std::to_string(c.delayafterzap);
  if (key == "logreadspeed") return std::to_string(c.logreadspeed);
  if (key == "logwritespeed") return std::to_string(c.logwritespeed);
  if (key == "so_sndbuf") return std::to_string(c.so_sndbuf);
  if (key == "tcp_maxseg") return std::to_string(c.tcp_maxseg);
  if (key == "streamingpriority") return std::to_string(c.streamingpriority);
  if (key == "maxviewers") return std::to_string(c.maxviewers);
  // Each kept PID is followed by a comma, then the ignored count; PIDs 1 and 2 with none ignored
  // give "1,2,ignored 0", and an empty table gives just "ignored 0".
  if (key == "extrapids") {
    std::string list;
    for (int i = 0; i < c.extrapidCount; ++i) list += std::to_string(c.extrapids[static_cast<std::size_t>(i)]) + ",";
    return list + "ignored " + std::to_string(c.extrapidsIgnored);
  }
  return "?";
}

// One file text, the key read back after parsing it, and that key's expected text.
struct LineCase {
  std::string text;
  const char* key;
  std::string expected;
};

class ConfigParse : public ::testing::Test {
 protected:
  void SetUp() override {
    // Built-in paths take the KALVINTER_ROOT prefix, so a root left set elsewhere would change
    // these defaults.
    unsetenv("KALVINTER_ROOT");
    settings_ = kv::builtInConfig();
  }
  kv::Config settings_;
};

TEST_F(ConfigParse, MainFileLines) {
  const std::string longWord(150, 'w');
  const std::string longList(400, 'a');
  // A line that is rejected leaves the built-in value, so "buffersize = many" expects 940000.
  // Out-of-range numbers are clamped: buffersize 5000 becomes 100000, maxviewers 17 becomes 16,
  // and maxviewers 0 becomes 1. Words stop at a blank or a '#', and long values are cut to 100 or
  // 300 chars.
  const LineCase cases[] = {
      {"buffersize = 5000", "buffersize", "100000"},
      {"buffersize = -1", "buffersize", "100000"},
      {"buffersize = 100000", "buffersize", "100000"},
      {"buffersize = 500000 bytes", "buffersize", "500000"},
      {"buffersize = many", "buffersize", "940000"},
      {"delayafterzap = 0100", "delayafterzap", "64"},
      {"tcp_maxseg = 0X20", "tcp_maxseg", "32"},
      {"streamingpriority = -5", "streamingpriority", "-5"},
      {"so_sndbuf = word", "so_sndbuf", "5020"},
      {"  logreadspeed\t=\t2  # verbose", "logreadspeed", "2"},
      {"logreadspeed = 1\nlogreadspeed = 3\n", "logreadspeed", "3"},
      {"logwritespeed = 2", "logwritespeed", "2"},
      {"extrapid = 0x1ff", "extrapids", "511,ignored 0"},
      {"extrapid = 0", "extrapids", "ignored 0"},
      {"extrapid = 1\n\n\nextrapid = 2\n", "extrapids", "1,2,ignored 0"},
      {"logfile=/tmp/x.log", "logfile", "/tmp/x.log"},
      {"LOGFILE = /tmp/x.log", "logfile", ""},
      {"#logfile = /tmp/x.log", "logfile", ""},
      {"logfile = /tmp/my log", "logfile", "/tmp/my"},
      {"logfile = \n/tmp/next.log\n", "logfile", ""},
      {"logfilex = /tmp/x.log", "logfile", ""},
      {"logfile = " + longWord, "logfile", longWord.substr(0, 100)},
      {"pmtsocket = /run/ca.sock extra words", "pmtsocket", "/run/ca.sock"},
      {"audiochannelspriority = German#English  \r\n", "audiochannelspriority", "German#English  "},
      {"audiochannelspriority =   deu;eng", "audiochannelspriority", "deu"},
      {"audiochannelspriority = Tonoption_2-x", "audiochannelspriority", "Tonoption_2-x"},
      {"audiochannelspriority = " + longList, "audiochannelspriority", longList.substr(0, 300)},
      {"audiochannelspriority = ;", "audiochannelspriority", ""},
      {"fileroot = /media/hdd/movie # recordings", "fileroot", "/media/hdd/movie"},
      {"fileroot =", "fileroot", ""},
      {"maxviewers = 4", "maxviewers", "4"},
      {"maxviewers = 0", "maxviewers", "1"},
      {"maxviewers = -3", "maxviewers", "1"},
      {"maxviewers = 17", "maxviewers", "16"},
      {"maxviewers = 0x10", "maxviewers", "16"},
      {"", "buffersize", "940000"},
  };
  for (const LineCase& c : cases) {
    // Fresh settings for each case keep one case's values from reaching the next.
    kv::Config settings = kv::builtInConfig();
    kv::parseConfigText(c.text, settings);
    EXPECT_EQ(valueOf(settings, c.key), c.expected) << "file text: \"" << c.text << "\"";
  }
}

TEST_F(ConfigParse, ExtraPidsBeyondTheTableAreCounted) {
  std::string text;
  // Forty PIDs, 1 to 40: the table keeps the first kMaxExtraPids, so index 31 holds 32, and the
  // other 8 are only counted.
  for (int pid = 1; pid <= 40; ++pid) text += "extrapid = " + std::to_string(pid) + "\n";
  kv::parseConfigText(text, settings_);
  EXPECT_EQ(settings_.extrapidCount, kv::kMaxExtraPids);
  EXPECT_EQ(settings_.extrapids[31], 32);
  EXPECT_EQ(settings_.extrapidsIgnored, 8);
}

TEST_F(ConfigParse, GuiFileFirstMatchWinsAndNeverReplacesTheMainList) {
  // The indented first line still matches and wins over the later one, while the unrelated key is
  // skipped.
  const std::string gui =
      "other = 1\n"
      " s:/extras/audiochannelspriority=deu#eng\n"
      "s:/extras/audiochannelspriority = French\n";
  kv::parseGuiConfigText(gui, settings_);
  EXPECT_EQ(valueOf(settings_, "audiochannelspriority"), "deu#eng");

  // A list taken from the main file stays even when the GUI file names another.
  kv::Config withMainList = kv::builtInConfig();
  const std::string main = "audiochannelspriority = German";
  kv::parseConfigText(main, withMainList);
  kv::parseGuiConfigText(gui, withMainList);
  EXPECT_EQ(valueOf(withMainList, "audiochannelspriority"), "German");
}

TEST_F(ConfigParse, IntegerNotations) {
  // A leading 0 reads as octal and 0x as hex, and reading stops at the first char that is not a
  // digit. So "+7z" gives 7, "08" gives 0, "0xg" gives 0, and 4294967295 wraps to -1 in 32 bits.
  const std::pair<const char*, std::int32_t> cases[] = {
      {"0x1ff", 511}, {"511", 511}, {"0777", 511}, {" -12", -12}, {"+7z", 7},
      {"0", 0},       {"08", 0},    {"0xg", 0},    {"4294967295", -1},
  };
  for (const auto& [text, expected] : cases) {
    // Preset to 12345 so a success that never stored a value would show.
    std::int32_t value = 12345;
    ASSERT_TRUE(kv::scanInteger(text, value)) << text;
    EXPECT_EQ(value, expected) << text;
  }
  std::int32_t value = 0;
  // No digit can be read, so each text is refused.
  for (const char* text : {"", " ", "-", "x1", "=1"}) EXPECT_FALSE(kv::scanInteger(text, value)) << text;
}

class ConfigFiles : public ::testing::Test {
 protected:
  std::string root;
  // A private root holding the folders the loader looks in; KALVINTER_ROOT makes the program's
  // fixed paths resolve under it.
  void SetUp() override {
    char pattern[] = "/tmp/kvconf.XXXXXX";
    root = mkdtemp(pattern);
    setenv("KALVINTER_ROOT", root.c_str(), 1);
    for (const char* dir : {"/var", "/var/etc", "/etc", "/var/quelbo", "/var/quelbo/config",
                            "/var/quelbo/config/duvane", "/other"}) {
      mkdir((root + dir).c_str(), 0755);
    }
  }
  void TearDown() override {
    unsetenv("KALVINTER_ROOT");
    // KALVINTER_ROOT is unset first, so later tests see unprefixed built-in paths.
    std::system(("rm -rf " + root).c_str());
  }
  void write(const std::string& path, const std::string& text) { std::ofstream(root + path) << text; }
};

TEST_F(ConfigFiles, PathsTakeTheRootPrefix) {
  // builtInConfig reads the variable each time it is called, so the same call gives the prefixed
  // path here and the plain one after the unset.
  EXPECT_EQ(valueOf(kv::builtInConfig(), "pmtsocket"), root + "/tmp/.listen.camd.socket");
  EXPECT_EQ(std::string(kv::rootedPath("/dev/dvb/card0/dvr1")), root + "/dev/dvb/card0/dvr1");
  unsetenv("KALVINTER_ROOT");
  EXPECT_EQ(valueOf(kv::builtInConfig(), "pmtsocket"), "/tmp/.listen.camd.socket");
  EXPECT_STREQ(kv::rootedPath("/etc/kalvinter.conf"), "/etc/kalvinter.conf");
}

TEST_F(ConfigFiles, VarEtcWinsOverEtcAndMayRedirectTheGuiFile) {
  // Both main files exist and only the var/etc one is read, so logreadspeed keeps its built-in 0.
  // Its duvaneconfigfile sends the GUI lookup to /other/gui, so English wins over the French in
  // the default GUI file.
  write("/etc/kalvinter.conf", "logreadspeed = 1\n");
  write("/var/etc/kalvinter.conf", "logwritespeed = 2\nduvaneconfigfile = " + root + "/other/gui\n");
  write("/other/gui", "s:/extras/audiochannelspriority = English\n");
  write("/var/quelbo/config/duvane/config", "s:/extras/audiochannelspriority = French\n");
  kv::Config settings = kv::builtInConfig();
  kv::loadConfig(settings);
  EXPECT_EQ(valueOf(settings, "logreadspeed"), "0");
  EXPECT_EQ(valueOf(settings, "logwritespeed"), "2");
  EXPECT_EQ(valueOf(settings, "audiochannelspriority"), "English");
}

TEST_F(ConfigFiles, EtcIsReadWhenVarEtcIsMissing) {
  // With no var/etc file, /etc is read, and the GUI file is found at its default place.
  write("/etc/kalvinter.conf", "logreadspeed = 1");
  write("/var/quelbo/config/duvane/config", "s:/extras/audiochannelspriority = French\n");
  kv::Config settings = kv::builtInConfig();
  kv::loadConfig(settings);
  EXPECT_EQ(valueOf(settings, "logreadspeed"), "1");
  EXPECT_EQ(valueOf(settings, "audiochannelspriority"), "French");
}

// Standard output is the client's socket: what cannot be read is returned to start-up, which
// logs it once the log is open.
TEST_F(ConfigFiles, UnreadableFilesAreReturnedNotPrinted) {
  kv::ConfigErrors errors;
  testing::internal::CaptureStdout();
  // A missing file gives null, nothing on standard output, and one vanished entry holding ENOENT
  // and the full path.
  EXPECT_EQ(kv::readWholeFile((root + "/missing").c_str(), errors), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_EQ(errors.count, 1u);
  EXPECT_EQ(errors.files[0].kind, kv::ConfigFileError::Kind::vanished);
  EXPECT_EQ(errors.files[0].error, ENOENT);
  EXPECT_EQ(std::string(errors.files[0].path.data()), root + "/missing");

  // Set by hand so the wording for an unreadable file can be checked next to the missing one.
  errors.files[1] = {kv::ConfigFileError::Kind::unreadable, EACCES, {}};
  std::snprintf(errors.files[1].path.data(), errors.files[1].path.size(), "/etc/kalvinter.conf");
  errors.count = 2;
  // Opened before logConfigErrors so both lines land in the captured file.
  kvtest::LogCapture log;
  kv::logConfigErrors(errors);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"no configfile " + root + "/missing",
                                                   "open configfile /etc/kalvinter.conf failed (Permission denied)"}));

  // A file that is there is read whole and adds nothing.
  write("/etc/kalvinter.conf", "logreadspeed = 1");
  char* text = kv::readWholeFile((root + "/etc/kalvinter.conf").c_str(), errors);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "logreadspeed = 1");
  std::free(text);
  // A file that is read adds no entry, so the count stays at 2.
  EXPECT_EQ(errors.count, 2u);
  kv::Config settings = kv::builtInConfig();
  // Here the var/etc file and the GUI file are both absent, yet loadConfig reports no errors.
  EXPECT_EQ(kv::loadConfig(settings).count, 0u);
}

// A first file that is there but cannot be read, a folder among them, is said in the log and
// stands for the first file all the same: the second is not read in its place.
TEST_F(ConfigFiles, AnUnreadableFirstFileIsLoggedAndTheSecondIsNotRead) {
  write("/etc/kalvinter.conf", "logreadspeed = 1\n");
  // A folder where the var/etc file should be: it is there but cannot be read as a file, so /etc
  // is skipped and logreadspeed stays 0.
  mkdir((root + "/var/etc/kalvinter.conf").c_str(), 0755);
  kv::Config settings = kv::builtInConfig();
  const kv::ConfigErrors errors = kv::loadConfig(settings);
  EXPECT_EQ(valueOf(settings, "logreadspeed"), "0");
  // Captured after loading: the errors wait in the returned struct and reach the log only through
  // logConfigErrors.
  kvtest::LogCapture log;
  kv::logConfigErrors(errors);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"open configfile " + root + "/var/etc/kalvinter.conf failed (Is a directory)"}));
}

}  // namespace
