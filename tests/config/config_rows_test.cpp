// The configuration rows as the one source of every key and default: the built-in settings are
// the rows' defaults, and the shipped example file and the man page name
// exactly the rows' keys with the same defaults, and the README's short table names some with theirs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"

namespace {

using Defaults = std::map<std::string, std::string>;

std::string valueText(const kv::Config& c, const kv::Setting& row) {
  switch (row.kind) {
    case kv::ValueKind::word:
    case kv::ValueKind::path:
      return (c.*(row.target.word)).data();
    case kv::ValueKind::priorityList:
      return (c.*(row.target.list)).data();
    case kv::ValueKind::integer:
      return std::to_string(c.*(row.target.number));
    case kv::ValueKind::extraPid:
      return c.extrapidCount == 0 ? "" : "set";
  }
  return "?";
}

TEST(ConfigRowsTest, TheBuiltInSettingsAreTheRowsDefaults) {
  unsetenv("KALVINTER_ROOT");
  const kv::Config builtIn = kv::builtInConfig();
  std::string file;
  for (const kv::Setting& row : kv::settingRows()) {
    EXPECT_EQ(valueText(builtIn, row), row.fallback) << row.name;
    if (!row.fallback.empty()) file += std::string(row.name) + " = " + std::string(row.fallback) + "\n";
  }
  // The defaults written into a file give the same settings.
  kv::Config fromFile{};
  kv::parseConfigText(file, fromFile);
  for (const kv::Setting& row : kv::settingRows()) {
    if (!row.fallback.empty()) {
      EXPECT_EQ(valueText(fromFile, row), row.fallback) << row.name;
    }
  }
}

std::string readSource(const std::string& relative) {
  const char* dir = std::getenv("KV_SOURCE_DIR");
  std::ifstream in(std::string(dir != nullptr ? dir : "../..") + "/" + relative);
  EXPECT_TRUE(in.good()) << relative;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string unquote(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '`') continue;
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '-') continue;  // roff's \-
    out += text[i];
  }
  return out;
}

// How the documents write a default: a number or path as the file would, "empty" for no text and
// "none" for extrapid; the example file leaves both empty.
std::string documentedDefault(const kv::Setting& row) {
  if (row.kind == kv::ValueKind::extraPid) return "none";
  return row.fallback.empty() ? "empty" : std::string(row.fallback);
}

Defaults expectedDefaults(bool forExampleFile) {
  Defaults expected;
  for (const kv::Setting& row : kv::settingRows()) {
    expected[std::string(row.name)] = forExampleFile ? std::string(row.fallback) : documentedDefault(row);
  }
  return expected;
}

// "#key = default" lines, each key commented out at its default.
Defaults exampleFileDefaults() {
  Defaults found;
  for (const std::string& line : linesOf(readSource("dist/kalvinter.conf"))) {
    if (line.size() < 2 || line[0] != '#' || line[1] == ' ' || line[1] == '#') continue;
    const std::size_t equals = line.find(" =");
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(1, equals - 1);
    const std::string value = equals + 2 < line.size() ? line.substr(equals + 3) : "";
    EXPECT_EQ(found.count(key), 0u) << key << " twice";
    found[key] = value;
  }
  return found;
}

// The rows of the table in the README's Configuration section: | `key` | default | meaning |.
Defaults readmeDefaults() {
  Defaults found;
  bool inSection = false;
  for (const std::string& line : linesOf(readSource("README.md"))) {
    if (line.rfind("## ", 0) == 0) inSection = line == "## Configuration";
    if (!inSection || line.rfind("| `", 0) != 0) continue;
    const std::size_t keyEnd = line.find(" | ", 2);
    const std::size_t defaultEnd = line.find(" | ", keyEnd + 3);
    EXPECT_NE(defaultEnd, std::string::npos) << line;
    if (defaultEnd == std::string::npos) continue;
    found[unquote(line.substr(2, keyEnd - 2))] = unquote(line.substr(keyEnd + 3, defaultEnd - keyEnd - 3));
  }
  return found;
}

// The items of the man page's CONFIGURATION section: ".TP", ".B key", then a line "Default x"
// (x ending at '.', ':' or a blank) or "Default" with ".IR x ." on the next line.
Defaults manPageDefaults() {
  Defaults found;
  const std::vector<std::string> lines = linesOf(readSource("dist/kalvinter.8"));
  bool inSection = false;
  std::string key;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.rfind(".SH ", 0) == 0) inSection = line == ".SH CONFIGURATION";
    if (!inSection) continue;
    if (line == ".TP" && i + 1 < lines.size() && lines[i + 1].rfind(".B ", 0) == 0) {
      key = lines[i + 1].substr(3);
      found[key] = "(no Default line)";
    } else if (!key.empty() && line.rfind("Default", 0) == 0) {
      std::string value = unquote(line.substr(7));
      if (value.empty() && i + 1 < lines.size()) {
        const std::string next = lines[i + 1];
        const std::size_t start = next.find(' ') + 1;
        value = next.substr(start, next.find(' ', start) - start);
      } else {
        value = value.substr(1, value.find_first_of(".: ", 1) - 1);
      }
      found[key] = value;
      key.clear();
    }
  }
  return found;
}

TEST(ConfigRowsTest, ShippedFilesNameTheRowsWithTheirDefaults) {
  EXPECT_EQ(exampleFileDefaults(), expectedDefaults(true)) << "dist/kalvinter.conf";
  EXPECT_EQ(manPageDefaults(), expectedDefaults(false)) << "dist/kalvinter.8";
  // The README's table holds the keys most set, the man page every one.
  const Defaults expected = expectedDefaults(false);
  const Defaults readme = readmeDefaults();
  EXPECT_FALSE(readme.empty()) << "README.md";
  for (const auto& [key, value] : readme) {
    ASSERT_EQ(expected.count(key), 1u) << "README.md names " << key;
    EXPECT_EQ(value, expected.at(key)) << "README.md: " << key;
  }
}

}  // namespace
