// languageName, the wish storage and the audio preference as one table of
// (section, priority list, lang, langpid) -> resulting order, with the error paths.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "common/hex_match.h"
#include "common/settings.h"
#include "config/config.h"
#include "psi/audio_preference.h"
#include "psi/crc32.h"
#include "psi/language_table.h"
#include "section_builder.h"

namespace {

using kvtest::audio;
using kvtest::Bytes;
using kvtest::PmtLayout;
using kvtest::stream;

// Every row can be found by its code or by its bibliographic code. Only the first three characters
// count, with any case; a NUL inside them makes the text too short for a row, and text with no row
// comes back as it is.
TEST(LanguageTableTest, RowsAndNames) {
  // Every row is found by either of its codes, the first and the last row included.
  for (const kv::LanguageRow& row : kv::languageTable) {
    EXPECT_EQ(kv::languageName(row.code), row.name) << row.code;
    EXPECT_EQ(kv::languageName(row.bibliographic), row.name) << row.bibliographic;
  }
  EXPECT_EQ(kv::languageName("aar"), "Afar");
  EXPECT_EQ(kv::languageName("zun"), "Zuni");

  EXPECT_EQ(kv::languageName("deu"), "German");
  EXPECT_EQ(kv::languageName("ger"), "German");
  EXPECT_EQ(kv::languageName("GeR"), "German");
  EXPECT_EQ(kv::languageName("eng"), "English");
  EXPECT_EQ(kv::languageName("engXYZ"), "English");  // only three characters count
  EXPECT_EQ(kv::languageName("ang"), "English, Old (ca. 450-1100)");
  EXPECT_EQ(kv::languageName("chi"), "Chinese");
  EXPECT_EQ(kv::languageName("scc"), "Serbian");
  EXPECT_EQ(kv::languageName("nds"), "Low German; Low Saxon; German, Low; Saxon, Low");
  EXPECT_EQ(kv::languageName("lus"), "lushai");
  EXPECT_EQ(kv::languageName("qaa"), "qaa");  // not in the table: the code itself
  EXPECT_EQ(kv::languageName("de"), "de");    // too short: no row
  EXPECT_EQ(kv::languageName(std::string_view("de\0", 3)), "de");
  EXPECT_EQ(kv::languageName(""), "");
  // ISO 8859-1 names, one byte per character.
  EXPECT_EQ(kv::languageName("gwi"), "Gwich\xB4in");
  EXPECT_EQ(kv::languageName("nob"), "Norwegian Bokm\xE5l");
  EXPECT_EQ(kv::languageName("oci"), "Occitan (post 1500); Proven\xE7" "al");
  EXPECT_EQ(kv::languageName("pro"), "Proven\xE7" "al, Old (to 1500)");
  EXPECT_EQ(kv::languageName("vol"), "Volap\xFCk");
}

// Default keys give an empty language and PID 0. setAudioWishLang keeps at most 100 characters and
// stops at a NUL.
TEST(AudioWishTest, TheLanguageIsCutAtItsLimitAndAtANul) {
  kv::AudioWishKeys keys;
  EXPECT_EQ(kv::audioWishOf(keys).lang, "");
  EXPECT_EQ(kv::audioWishOf(keys).pid, 0);
  kv::setAudioWishLang(keys, "deu");
  keys.pid = 0x44;
  EXPECT_EQ(kv::audioWishOf(keys).lang, "deu");
  EXPECT_EQ(kv::audioWishOf(keys).pid, 0x44);
  std::string longText(150, 'x');
  // The 'y' at index 120 lies past the 100-character cut, so the stored language is all 'x'.
  longText[120] = 'y';
  kv::setAudioWishLang(keys, longText);
  EXPECT_EQ(kv::audioWishOf(keys).lang, std::string(100, 'x'));
  kv::setAudioWishLang(keys, std::string_view("ab\0cd", 5));
  EXPECT_EQ(kv::audioWishOf(keys).lang, "ab");
}

// Elementary streams used by the cases.
const kvtest::EsEntry kVideo = stream(0x02, 0x100);
// Each audio entry is 5 bytes plus 6 for its language descriptor, so 11 bytes; kEng and kFra have
// stream_type 3 and kDeu has stream_type 4.
const kvtest::EsEntry kEng = audio(0x101, "eng", 3);
const kvtest::EsEntry kDeu = audio(0x102, "deu", 4);
const kvtest::EsEntry kFra = audio(0x103, "fra", 3);

// Makes count entries of stream_type 6 without descriptors, 5 bytes each, with PIDs counting up
// from firstPid. Without modernstreams they are walked over but never counted as audio.
std::vector<kvtest::EsEntry> fillers(int count, std::uint16_t firstPid) {
  std::vector<kvtest::EsEntry> entries;
  for (int i = 0; i < count; ++i) entries.push_back(stream(0x06, static_cast<std::uint16_t>(firstPid + i)));
  return entries;
}

std::vector<kvtest::EsEntry> concat(std::vector<std::vector<kvtest::EsEntry>> parts) {
  std::vector<kvtest::EsEntry> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// count is the end and not the length: identity(98, 1) gives 1 to 97.
std::vector<int> identity(int count, int from = 0) {
  std::vector<int> order;
  for (int i = from; i < count; ++i) order.push_back(i);
  return order;
}

std::vector<int> join(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

enum class Outcome {
  kRewritten,  // entries in `order`, fresh CRC_32
  kUntouched,  // byte for byte as it came (a wrong CRC_32 stays wrong)
};

// One table row. order lists, for each position of the expected section, the index of the entry
// placed there. A noLogs text ending in '\n' forbids that whole line, while any other text forbids
// lines that start with it. Because corruptCrc is true by default, kRewritten proves the CRC_32 is
// computed again and kUntouched proves the section was left alone.
struct AudioCase {
  std::string name;
  PmtLayout pmt;
  std::string priority;
  std::string lang;
  std::int32_t langpid = 0;
  Outcome outcome = Outcome::kRewritten;
  std::vector<int> order;            // for kRewritten: indices into pmt.entries
  std::vector<std::string> logs;     // lines that must be in the log (logaudiopriority 2)
  std::vector<std::string> noLogs;   // line prefixes that must not be
  bool corruptCrc = true;            // the section comes with a wrong CRC_32
  std::int32_t modernstreams = 0;
  bool browser = false;  // the URL's browser=1
};

// gtest prints a failing parameter with this instead of its bytes.
void PrintTo(const AudioCase& c, std::ostream* os) { *os << c.name; }

std::vector<AudioCase> audioCases() {
  std::vector<AudioCase> cases;
  // An empty list turns every wish off, lang and langpid included, yet the section is still
  // written again with a correct CRC_32.
  cases.push_back({.name = "no list: no preference, even with lang and langpid, but a new CRC",
                   .pmt = {.entries = {kVideo, kEng, kDeu}},
                   .priority = "",
                   .lang = "German",
                   .langpid = 0x102,
                   .order = {0, 1, 2},
                   .noLogs = {"check language", "prefer", "insert prefered"}});
  // Tokens are tried in list order. German matches kDeu, which moves to where the first audio
  // entry, kEng, was.
  cases.push_back({.name = "German#English over eng then deu",
                   .pmt = {.entries = {kVideo, kEng, kDeu}},
                   .priority = "German#English",
                   .order = {0, 2, 1},
                   .logs = {"check language German", "check language English (eng)",
                            "check language German (deu)", "prefer language German (German) ",
                            "insert prefered language", "insert other part", "skip prefered language"},
                   .noLogs = {"check language English\n"}});
  // Empty tokens are dropped. "Fre" has no French stream to match, so German decides.
  cases.push_back({.name = "runs of # and leading # yield no empty token",
                   .pmt = {.entries = {kVideo, kEng, kDeu}},
                   .priority = "##Fre###German#",
                   .order = {0, 2, 1},
                   .logs = {"check language Fre", "check language German"}});
  // kEng is already the first audio entry, so the order stays and only the CRC_32 changes.
  cases.push_back({.name = "the preferred already first: same order, new CRC",
                   .pmt = {.entries = {kVideo, kEng, kDeu}},
                   .priority = "English",
                   .order = {0, 1, 2}});
  cases.push_back({.name = "ger matches deu (name German)",
                   .pmt = {.entries = {kVideo, kEng, kDeu}},
                   .priority = "ger",
                   .order = {0, 2, 1}});
  // Tokens are compared with language names, never with codes: "deu" is not a prefix of "German".
  cases.push_back({.name = "deu does not match deu (names are English)",
                   .pmt = {.entries = {kVideo, kEng, kDeu}},
                   .priority = "deu",
                   .order = {0, 1, 2},
                   .logs = {"check language German (deu)"},
                   .noLogs = {"prefer"}});
  // The first matching audio entry in PMT order wins. "eng" is a prefix of both English names, and
  // ang comes first.
  cases.push_back({.name = "eng matches ang when that comes first",
                   .pmt = {.entries = {kVideo, kDeu, audio(0x104, "ang", 4), kEng}},
                   .priority = "eng",
                   .order = {0, 2, 1, 3},
                   .logs = {"prefer language English, Old (ca. 450-1100) (eng) "}});
  cases.push_back({.name = "the code in upper case, bibliographic code",
                   .pmt = {.entries = {kVideo, kEng, audio(0x104, "GER", 4)}},
                   .priority = "german",
                   .order = {0, 2, 1}});
  // "qaa" has no row, so its name is "qaa" itself, and "QA" matches it without regard to case.
  cases.push_back({.name = "a code missing from the table stands for itself",
                   .pmt = {.entries = {kVideo, kEng, audio(0x104, "qaa", 4)}},
                   .priority = "QA",
                   .order = {0, 2, 1},
                   .logs = {"check language qaa (qaa)", "prefer language qaa (QA) "}});
  // Tonoption N takes the Nth audio entry. Here the 2nd is kDeu at index 2, and it moves to index
  // 1.
  cases.push_back({.name = "Tonoption 2 with a language descriptor",
                   .pmt = {.entries = {kVideo, kEng, kDeu, kFra}},
                   .priority = "Tonoption 2",
                   .order = {0, 2, 1, 3},
                   .logs = {"prefer Tonoption 2"}});
  // Only the leading number is read, so "Tonoption3x" counts as 3 and chooses kFra.
  cases.push_back({.name = "Tonoption2 without blank, number read as %d",
                   .pmt = {.entries = {kVideo, kEng, kDeu, kFra}},
                   .priority = "Tonoption3x",
                   .order = {0, 3, 1, 2},
                   .logs = {"prefer Tonoption 3"}});
  // The 2nd audio entry has a descriptor, but not one for language, so it cannot be chosen and
  // nothing moves.
  cases.push_back({.name = "Tonoption 2 without a language descriptor: not chosen",
                   .pmt = {.entries = {kVideo, kEng, stream(0x04, 0x102, kvtest::otherDescriptor(0x52, 1)), kFra}},
                   .priority = "Tonoption 2",
                   .order = {0, 1, 2, 3},
                   .noLogs = {"prefer"}});
  // The entry at 0x102 has no language descriptor, yet it still counts as the 2nd audio entry. The
  // stream_type 6 entry does not count, so the 3rd audio entry is kFra at index 4.
  cases.push_back({.name = "Tonoption 3 counts the audio entry without a descriptor",
                   .pmt = {.entries = {kVideo, kEng, stream(0x04, 0x102), stream(0x06, 0x105, kvtest::languageDescriptor({"ita"})), kFra}},
                   .priority = "Tonoption 3",
                   .order = {0, 4, 1, 2, 3},
                   .logs = {"prefer Tonoption 3"}});
  // Only "Tonoption" with a capital T is the keyword; any other spelling is taken as a language
  // token.
  cases.push_back({.name = "tonoption 2 in lower case is a language wish",
                   .pmt = {.entries = {kVideo, kEng, kDeu}},
                   .priority = "tonoption 2",
                   .order = {0, 1, 2},
                   .logs = {"check language tonoption 2", "check language German (deu)"},
                   .noLogs = {"prefer"}});
  // langpid 0x104 = 260 chooses an entry of stream_type 6 that is not audio. It is inserted at the
  // first audio entry, index 1. Each earlier entry's PID mismatch is logged.
  cases.push_back({.name = "langpid naming a stream_type 6 entry after the first audio entry",
                   .pmt = {.entries = {kVideo, kEng, kDeu, stream(0x06, 0x104, kvtest::otherDescriptor(0x6A, 1))}},
                   .priority = "English",
                   .langpid = 0x104,
                   .order = {0, 3, 1, 2},
                   .logs = {"no equal pids 0x100 != 0x104", "prefer audiopid=260"}});
  // The preferred entry is removed from index 1 and placed just before kEng, so 0x105 moves up one
  // place.
  cases.push_back({.name = "langpid naming a stream before the first audio entry",
                   .pmt = {.entries = {kVideo, stream(0x06, 0x104), stream(0x06, 0x105), kEng, kDeu}},
                   .priority = "English",
                   .langpid = 0x104,
                   .order = {0, 2, 1, 3, 4}});
  // Only "eng", the descriptor's first language, is read, so German finds nothing while English
  // chooses the entry.
  cases.push_back({.name = "a descriptor with two languages: only the first counts",
                   .pmt = {.entries = {kVideo, kFra, {.streamType = 4, .pid = 0x102, .descriptors = kvtest::languageDescriptor({"eng", "deu"})}}},
                   .priority = "German",
                   .order = {0, 1, 2},
                   .noLogs = {"prefer"}});
  cases.push_back({.name = "a descriptor with two languages: the first matches",
                   .pmt = {.entries = {kVideo, kFra, {.streamType = 4, .pid = 0x102, .descriptors = kvtest::languageDescriptor({"eng", "deu"})}}},
                   .priority = "English",
                   .order = {0, 2, 1}});
  {
    Bytes descriptors = kvtest::otherDescriptor(0x52, 1);
    Bytes language = kvtest::languageDescriptor({"eng"});
    descriptors.insert(descriptors.end(), language.begin(), language.end());
    // The walk looks past the 0x52 descriptor to the language descriptor that follows it.
    cases.push_back({.name = "a language descriptor after another descriptor",
                     .pmt = {.entries = {kVideo, kFra, stream(0x03, 0x102, descriptors)}},
                     .priority = "Engl",
                     .order = {0, 2, 1}});
  }
  // A trailing blank stays part of the token, so "English " is not a prefix of "English".
  cases.push_back({.name = "a token with a trailing blank does not match",
                   .pmt = {.entries = {kVideo, kDeu, kEng}},
                   .priority = "English ",
                   .order = {0, 1, 2},
                   .logs = {"check language English "},
                   .noLogs = {"prefer"}});
  cases.push_back({.name = "the same token without the blank",
                   .pmt = {.entries = {kVideo, kDeu, kEng}},
                   .priority = "English",
                   .order = {0, 2, 1}});
  // lang is tried before the list, so "germ" chooses kDeu even though the list names French.
  cases.push_back({.name = "lang alone comes before the list",
                   .pmt = {.entries = {kVideo, kEng, kDeu, kFra}},
                   .priority = "French",
                   .lang = "germ",
                   .order = {0, 2, 1, 3},
                   .logs = {"prefer language German (germ) "}});
  // langpid 0x103 = 259 chooses kFra, while lang German is only checked.
  cases.push_back({.name = "langpid and lang together: the PID decides",
                   .pmt = {.entries = {kVideo, kEng, kDeu, kFra}},
                   .priority = "English",
                   .lang = "German",
                   .langpid = 0x103,
                   .order = {0, 3, 1, 2},
                   .logs = {"check language German", "prefer audiopid=259"}});
  // 0x1FF is not in the PMT. Neither langpid nor lang chooses anything, and the list's French
  // moves kFra.
  cases.push_back({.name = "langpid and lang together, no such PID: lang plays no part",
                   .pmt = {.entries = {kVideo, kEng, kDeu, kFra}},
                   .priority = "French",
                   .lang = "German",
                   .langpid = 0x1FF,
                   .order = {0, 3, 1, 2},
                   .noLogs = {"prefer language German", "prefer audiopid"}});
  // With no wish matching, the order is kept but the CRC_32 is new.
  cases.push_back({.name = "no wish matches: same order, new CRC",
                   .pmt = {.entries = {kVideo, kEng, kDeu}},
                   .priority = "Klingon#Tonoption 9",
                   .order = {0, 1, 2}});
  // The 6 bytes of program descriptors stay in front of the entries and move with none of them.
  cases.push_back({.name = "program descriptors are kept in front",
                   .pmt = {.programDescriptors = kvtest::otherDescriptor(0x09, 4), .entries = {kVideo, kEng, kDeu}},
                   .priority = "German",
                   .order = {0, 2, 1}});
  // Without modernstreams, stream_type 6 is not audio, so its deu entry cannot be chosen by
  // language.
  cases.push_back({.name = "stream_type 6 with a language is not audio for the language search",
                   .pmt = {.entries = {kVideo, kEng, stream(0x06, 0x104, kvtest::languageDescriptor({"deu"}))}},
                   .priority = "German",
                   .order = {0, 1, 2},
                   .noLogs = {"prefer"}});

  // Error paths.
  {
    // Its descriptor length of 200 runs past the CRC_32. The walk ends there: kDeu still moves
    // ahead of kEng, and the broken entry and kFra are copied on as they are.
    kvtest::EsEntry broken = stream(0x06, 0x105, kvtest::otherDescriptor(0x52, 2));
    broken.infoLengthOverride = 200;
    cases.push_back({.name = "an entry running into the CRC ends the walk; the rest follows",
                     .pmt = {.entries = {kVideo, kEng, kDeu, broken, kFra}},
                     .priority = "German",
                     .order = {0, 2, 1, 3, 4},
                     .logs = {"insert prefered language"}});
    // Entry 3 starts at 12 + 5 + 11 + 11 = 39 and claims 205 bytes; the section has 63.
    cases.back().logs.push_back("error reordering audio channels 1 244 > 63+1");
  }
  // The entries are kEng, 98 fillers, and kDeu as the 100th. The search gives up before kDeu, logs
  // the error, and English then chooses kEng, which is already first.
  cases.push_back({.name = "search budget used up: error parsing pmt, the next wish is tried",
                   .pmt = {.entries = concat({{kEng}, fillers(98, 0x200), {kDeu}})},
                   .priority = "German#English",
                   .order = identity(100),
                   .logs = {"error parsing pmt", "prefer language English (English) "},
                   .noLogs = {"check language German (deu)"}});
  // With 97 fillers, kDeu is the 99th entry, still within the budget, so it moves to the front.
  cases.push_back({.name = "search budget just enough",
                   .pmt = {.entries = concat({{kEng}, fillers(97, 0x200), {kDeu}})},
                   .priority = "German#English",
                   .order = join({98, 0}, identity(98, 1)),
                   .logs = {"prefer language German (German) "},
                   .noLogs = {"error parsing pmt"}});
  cases.push_back({.name = "descriptors use up the search budget too",
                   .pmt = {.entries = {{.streamType = 3, .pid = 0x101, .descriptors = {}}, kDeu}},
                   .priority = "German",
                   .order = {0, 1},
                   .logs = {"error parsing pmt"}});
  {
    Bytes many;
    for (int i = 0; i < 100; ++i) {
      Bytes d = kvtest::otherDescriptor(0x52, 0);
      many.insert(many.end(), d.begin(), d.end());
    }
    // Puts 100 empty 0x52 descriptors on the case pushed just before, so that descriptors alone
    // use up the budget before kDeu is reached.
    cases.back().pmt.entries[0].descriptors = many;
  }
  // The section has 2 + 2 + 101 = 105 entries. The swap of kEng and kDeu at 2 and 3 is done, and
  // entries from index 4 on keep their place once the protector ends the walk.
  cases.push_back({.name = "more than 101 entries: the walk stops after the 101st",
                   .pmt = {.entries = concat({fillers(2, 0x200), {kEng, kDeu}, fillers(101, 0x300)})},
                   .priority = "German",
                   .order = join({0, 1, 3, 2}, identity(105, 4)),
                   .logs = {"inf loop protector"}});
  // The section has 2 + 99 = 101 entries. The protector is logged even though the 101st entry was
  // handled.
  cases.push_back({.name = "exactly 101 entries: the 101st still handled, then the protector",
                   .pmt = {.entries = concat({{kEng, kDeu}, fillers(99, 0x300)})},
                   .priority = "German",
                   .order = join({1, 0}, identity(101, 2)),
                   .logs = {"inf loop protector"}});
  // 2 + 98 = 100 entries stay under the protector's count.
  cases.push_back({.name = "100 entries: no protector",
                   .pmt = {.entries = concat({{kEng, kDeu}, fillers(98, 0x300)})},
                   .priority = "German",
                   .order = join({1, 0}, identity(100, 2)),
                   .noLogs = {"inf loop protector"}});
  {
    // langpid 0x105 = 261 chooses an entry that claims 4005 bytes. The insert fails with error 2
    // and the section, wrong CRC_32 included, stays unchanged.
    kvtest::EsEntry huge = stream(0x06, 0x105, kvtest::otherDescriptor(0x52, 2));
    huge.infoLengthOverride = 4000;
    cases.push_back({.name = "a preferred entry that does not fit: error 2, section unchanged",
                     .pmt = {.entries = {kVideo, kEng, huge}},
                     .priority = "English",
                     .langpid = 0x105,
                     .outcome = Outcome::kUntouched,
                     .logs = {"prefer audiopid=261", "insert prefered language",
                              "error reordering audio channels 2"},
                     .noLogs = {"skip prefered"}});
  }
  // langpid chooses 0x104, but no audio entry follows to insert it at, so the walk passes over it
  // and leaves the section untouched.
  cases.push_back({.name = "irregular: preferred passed over, no audio entry after it",
                   .pmt = {.entries = {kVideo, stream(0x06, 0x104), stream(0x06, 0x105)}},
                   .priority = "English",
                   .langpid = 0x104,
                   .outcome = Outcome::kUntouched,
                   .logs = {"skip prefered language"},
                   .noLogs = {"insert prefered language"}});
  // The broken entry starts at 12 + 5 + 5 = 22 and claims 5 + 300 bytes, so it ends at 327 in a
  // section of 31 bytes.
  cases.push_back({.name = "irregular: preferred passed over before a broken entry",
                   .pmt = {.entries = {kVideo, stream(0x06, 0x104), {.streamType = 3, .pid = 0x101, .descriptors = {}, .infoLengthOverride = 300}}},
                   .priority = "English",
                   .langpid = 0x104,
                   .outcome = Outcome::kUntouched,
                   .logs = {"skip prefered language", "error reordering audio channels 1 327 > 31+1"}});
  {
    // The preferred entry itself runs into the CRC: inserted at the first audio entry, then the
    // walk ends at it and it is part of the rest too.
    kvtest::EsEntry last = stream(0x06, 0x105, kvtest::otherDescriptor(0x52, 2));
    // The entry starts at 12 + 5 + 11 = 28 and is 11 bytes long, so it ends at 39. The CRC_32 of
    // the 41-byte section starts at 37.
    last.infoLengthOverride = 6;  // 2 more than it has: its end lies 2 bytes into the CRC
    cases.push_back({.name = "irregular: preferred inserted and part of the rest",
                     .pmt = {.entries = {kVideo, kEng, last}},
                     .priority = "English",
                     .langpid = 0x105,
                     .outcome = Outcome::kUntouched,
                     .logs = {"insert prefered language", "error reordering audio channels 1 39 > 41+1"}});
    kvtest::EsEntry beyond = last;
    // The entry starts at 12 + 5 + 11 + 5 = 33 and claims 25 bytes, so it ends at 58 in a section
    // of 46 bytes.
    beyond.infoLengthOverride = 20;  // reaches past the section's end
    cases.push_back({.name = "irregular: preferred reaching past the section, inserted",
                     .pmt = {.entries = {kVideo, kEng, stream(0x02, 0x107), beyond}},
                     .priority = "English",
                     .langpid = 0x105,
                     .outcome = Outcome::kUntouched,
                     .logs = {"insert prefered language", "error reordering audio channels 1 58 > 46+1"}});
  }
  // A program_info_length of 0xFFF leaves no entries to walk, so nothing is chosen but the CRC_32
  // is still written again.
  cases.push_back({.name = "program_info_length past the CRC: nothing to walk, new CRC",
                   .pmt = {.programInfoLengthOverride = 0xFFF, .entries = {kVideo, kEng, kDeu}},
                   .priority = "German",
                   .order = {0, 1, 2},
                   .noLogs = {"prefer", "insert"}});
  // Today's codecs: DVB sends AC-3, E-AC-3, DTS and AAC as private data (type 6) with a descriptor
  // naming the codec; teletext and subtitles are private data too, and never move.
  const kvtest::EsEntry h264 = stream(0x1B, 0x200);
  const kvtest::EsEntry aacDeu = audio(0x201, "deu", 0x0F);
  // Builds a stream_type 6 entry with a one-byte descriptor of codecTag, followed by a language
  // descriptor for code.
  auto privateAudio = [](std::uint16_t pid, std::uint8_t codecTag, std::string_view code) {
    kvtest::EsEntry e = stream(0x06, pid, kvtest::otherDescriptor(codecTag, 1));
    Bytes language = kvtest::languageDescriptor({code});
    e.descriptors.insert(e.descriptors.end(), language.begin(), language.end());
    return e;
  };
  const kvtest::EsEntry ac3Eng = privateAudio(0x202, 0x6A, "eng");
  // With modernstreams 0, neither type 0x0F nor type 6 is audio, so English finds no audio entry.
  cases.push_back({.name = "modernstreams 0: AAC and AC-3 are no audio, nothing moves",
                   .pmt = {.entries = {h264, aacDeu, ac3Eng}},
                   .priority = "English",
                   .order = {0, 1, 2},
                   .noLogs = {"prefer language"}});
  // With modernstreams 1, the 0x6A descriptor makes the type 6 entry audio, so English moves it
  // ahead of the AAC entry.
  cases.push_back({.name = "modernstreams 1: English AC-3 (type 6 with 0x6A) before German AAC",
                   .pmt = {.entries = {h264, aacDeu, ac3Eng}},
                   .priority = "English",
                   .order = {0, 2, 1},
                   .modernstreams = 1});
  cases.push_back({.name = "modernstreams 1: ATSC AC-3 and E-AC-3 types",
                   .pmt = {.entries = {h264, audio(0x203, "deu", 0x81), audio(0x204, "eng", 0x87)}},
                   .priority = "English",
                   .order = {0, 2, 1},
                   .modernstreams = 1});
  // The 0x56 entry is English but stays where it is, while the 0x7A entry is counted as audio and
  // goes first.
  cases.push_back({.name = "modernstreams 1: English teletext stays; English E-AC-3 goes before German MP2",
                   .pmt = {.entries = {h264, privateAudio(0x205, 0x56, "eng"), audio(0x206, "deu", 3),
                                       privateAudio(0x207, 0x7A, "eng")}},
                   .priority = "English",
                   .order = {0, 1, 3, 2},
                   .modernstreams = 1});
  // With both entries counted as audio, Tonoption 2 chooses the 0x7C entry.
  cases.push_back({.name = "modernstreams 1: Tonoption counts DTS and AAC as audio",
                   .pmt = {.entries = {h264, privateAudio(0x208, 0x7B, "fra"), privateAudio(0x209, 0x7C, "ita")}},
                   .priority = "Tonoption 2",
                   .order = {0, 2, 1},
                   .modernstreams = 1});
  // A browser decodes MPEG audio and AAC, never AC-3: the one it decodes goes first, also
  // without a priority list and without modernstreams, and over the list's choice.
  cases.push_back({.name = "browser: AAC before AC-3 without a list",
                   .pmt = {.entries = {h264, ac3Eng, aacDeu}},
                   .order = {0, 2, 1},
                   .browser = true});
  // The list's English would choose the AC-3 entry, but the browser rule keeps the AAC entry,
  // which is already first, so the order stays.
  cases.push_back({.name = "browser: the list's AC-3 gives way to the AAC",
                   .pmt = {.entries = {h264, aacDeu, ac3Eng}},
                   .priority = "English",
                   .order = {0, 1, 2},
                   .browser = true});
  // German chooses kDeu of stream_type 4, which a browser decodes, so it goes first as the list
  // asked.
  cases.push_back({.name = "browser: the list's choice stays when a browser decodes it",
                   .pmt = {.entries = {h264, ac3Eng, kEng, kDeu}},
                   .priority = "German",
                   .order = {0, 3, 1, 2},
                   .browser = true});
  cases.push_back({.name = "browser: AC-3 and E-AC-3 alone keep their order",
                   .pmt = {.entries = {h264, ac3Eng, audio(0x204, "eng", 0x87)}},
                   .order = {0, 1, 2},
                   .browser = true});
  return cases;
}

// Settings are reset before and after each case, so the values useSettings sets for one case never
// reach another test.
class AudioPreferenceTable : public ::testing::TestWithParam<AudioCase> {
 protected:
  void SetUp() override { kvtest::useBuiltInSettings(); }
  void TearDown() override { kvtest::useBuiltInSettings(); }
};

TEST_P(AudioPreferenceTable, ResultingOrder) {
  const AudioCase& c = GetParam();
  kvtest::useSettings([&](kv::Config& settings) {
    settings.logaudiopriority = 2;
    settings.modernstreams = c.modernstreams;
  });
  const kv::PriorityList list = kv::splitPriorityList(c.priority);
  kv::AudioWishKeys wish;
  kv::setAudioWishLang(wish, c.lang);
  wish.pid = c.langpid;
  wish.browser = c.browser;

  Bytes input = kvtest::buildPmt(c.pmt);
  // XOR with 0x81 into the second-to-last byte lands inside the CRC_32, so the input starts out
  // with a wrong checksum.
  if (c.corruptCrc) input[input.size() - 2] ^= 0x81;
  Bytes section = input;
  kvtest::LogCapture log;
  kv::reorderAudio(section, kv::audioWishOf(wish), list);
  std::vector<std::string> lines = log.lines();
  std::string all;
  for (const std::string& line : lines) all += line + "\n";

  // The section is reordered in place, so its length must stay the same.
  ASSERT_EQ(section.size(), input.size());
  if (c.outcome == Outcome::kUntouched) {
    EXPECT_TRUE(kvtest::bytesEqual(section, input)) << all;
  } else {
    Bytes expected = kvtest::buildPmt(kvtest::reordered(c.pmt, c.order));
    EXPECT_TRUE(kvtest::bytesEqual(section, expected)) << all;
    // A CRC_32 taken over the whole section, checksum included, gives 0 only when the stored
    // checksum is correct.
    EXPECT_EQ(kv::crc32Mpeg(section), 0u);
  }
  for (const std::string& wanted : c.logs) {
    EXPECT_TRUE(log.has(wanted)) << "missing log line \"" << wanted << "\" in\n" << all;
  }
  for (const std::string& unwanted : c.noLogs) {
    std::string prefix = unwanted;
    bool whole = !prefix.empty() && prefix.back() == '\n';
    if (whole) prefix.pop_back();
    EXPECT_FALSE(whole ? log.has(prefix) : log.hasPrefix(prefix))
        << "unexpected log line \"" << prefix << "\" in\n" << all;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, AudioPreferenceTable, ::testing::ValuesIn(audioCases()),
                         [](const ::testing::TestParamInfo<AudioCase>& caseInfo) {
                           // The index keeps the names unique, and every other character than a
                           // letter or digit becomes '_', since gtest allows only letters, digits
                           // and '_' in test names.
                           std::string name = std::to_string(caseInfo.index) + "_";
                           for (char ch : caseInfo.param.name) {
                             name += (std::isalnum(static_cast<unsigned char>(ch)) != 0) ? ch : '_';
                           }
                           return name;
                         });

class AudioPreferenceTest : public ::testing::Test {
 protected:
  void SetUp() override { kvtest::useBuiltInSettings(); }
  void TearDown() override { kvtest::useBuiltInSettings(); }
  // Sections reordered by the list "German", without a wish of the URL.
  static void reorderForGerman(std::span<std::uint8_t> section) {
    kv::reorderAudio(section, {}, kv::splitPriorityList("German"));
  }
};

// At level 0 nothing is logged. Level 1 logs only the choice and the insert, without the "check
// language" lines that level 2 adds.
TEST_F(AudioPreferenceTest, LogLevelsGateTheLines) {
  PmtLayout layout{.entries = {kVideo, kEng, kDeu}};
  for (int level : {0, 1}) {
    kvtest::useSettings([&](kv::Config& settings) { settings.logaudiopriority = level; });
    Bytes section = kvtest::buildPmt(layout);
    kvtest::LogCapture log;
    reorderForGerman(section);
    EXPECT_TRUE(kvtest::bytesEqual(section, kvtest::buildPmt(kvtest::reordered(layout, {0, 2, 1}))));
    if (level == 0) {
      EXPECT_TRUE(log.lines().empty());
    } else {
      EXPECT_EQ(log.lines(),
                (std::vector<std::string>{"prefer language German (German) ", "insert prefered language"}));
    }
  }
}

// The offset of the entry found, -1 for none.
int offsetOf(const std::optional<kv::PmtEntry>& entry) { return entry ? static_cast<int>(entry->offset) : -1; }

// The 0x09 descriptor of 4 bytes takes 2 + 4 = 6 bytes, so the first entry starts at 18.
TEST_F(AudioPreferenceTest, FindReturnsTheEntry) {
  Bytes section = kvtest::buildPmt({.programDescriptors = kvtest::otherDescriptor(0x09, 4),
                                    .entries = {kVideo, kEng, kDeu}});
  const kv::AudioRules rules;
  auto find = [&](std::span<const std::uint8_t> bytes, std::int32_t pid, std::string_view wanted) {
    return offsetOf(kv::findPreferredAudio(bytes, pid, wanted, rules));
  };
  // Entries at 12 + 6 = 18 (video, 5 bytes), 23 (eng, 11 bytes), 34 (deu).
  EXPECT_EQ(find(section, 0, "English"), 23);
  EXPECT_EQ(find(section, 0, "Germ"), 34);
  // A matching PID comes before the language, even for the video entry.
  EXPECT_EQ(find(section, 0x100, "Germ"), 18);
  EXPECT_EQ(find(section, 0, "Tonoption 1"), 23);
  EXPECT_EQ(find(section, 0, "Tonoption 0"), -1);
  // The number names no audio entry, so nothing is found.
  EXPECT_EQ(find(section, 0, "Tonoption 4294967298"), -1);
  EXPECT_EQ(find(section, 0, "French"), -1);
  // A negative PID chooses nothing, and the language decides instead.
  EXPECT_EQ(find(section, -5, "English"), 23);
  // 11 bytes do not even hold the 12-byte header, so nothing is found.
  EXPECT_EQ(find(std::span(section).first(11), 0, "English"), -1);
  EXPECT_EQ(find({}, 0x100, "English"), -1);
  const std::optional<kv::PmtEntry> german = kv::findPreferredAudio(section, 0, "Germ", rules);
  ASSERT_TRUE(german.has_value());
  EXPECT_EQ(german->size, 11u);
  EXPECT_EQ(german->pid, 0x102);
}

// Without program descriptors the entries start at 12: video, then kEng at 17 and kDeu at 28.
TEST_F(AudioPreferenceTest, ChooseNeedsAList) {
  Bytes section = kvtest::buildPmt({.entries = {kVideo, kEng, kDeu}});
  const kv::AudioRules rules;
  const kv::AudioWish german{.pid = 0, .lang = "German"};
  // An empty list is not given, so neither pid nor lang is tried.
  EXPECT_EQ(offsetOf(kv::choosePreferredAudio(section, {.pid = 0x100, .lang = "German"}, kv::splitPriorityList(""), rules)), -1);
  // "#" holds no tokens but still counts as a list that was given, so the wish's German chooses
  // kDeu at 28.
  EXPECT_EQ(offsetOf(kv::choosePreferredAudio(section, german, kv::splitPriorityList("#"), rules)), 28);  // lang German, the list only '#'
  EXPECT_EQ(offsetOf(kv::choosePreferredAudio(section, {}, kv::splitPriorityList("#"), rules)), -1);
  EXPECT_EQ(offsetOf(kv::choosePreferredAudio(section, {.pid = 0x100}, kv::splitPriorityList("#"), rules)), 12);
  EXPECT_EQ(offsetOf(kv::choosePreferredAudio(section, {}, kv::splitPriorityList("French##Ger"), rules)), 28);
}

// The list is split only up to its first NUL and up to 300 characters. given is false only for an
// empty list, and 150 times "x#" gives 150 tokens.
TEST(PriorityListTest, SplitOnceIntoTokens) {
  struct Case {
    std::string list;
    std::vector<std::string> tokens;
    bool given;
  };
  const std::string longList = std::string(299, 'a') + "#b";  // the 300-character cut drops "b"
  std::string mostTokens;
  for (int i = 0; i < 150; ++i) mostTokens += "x#";
  const Case cases[] = {
      {"", {}, false},
      {"#", {}, true},
      {"German#English", {"German", "English"}, true},
      {"##Fre###German#", {"Fre", "German"}, true},
      {"English ", {"English "}, true},
      {"Tonoption 2#ger", {"Tonoption 2", "ger"}, true},
      {std::string("ab\0cd", 5), {"ab"}, true},
      {longList, {std::string(299, 'a')}, true},
      {mostTokens, std::vector<std::string>(150, "x"), true},
  };
  for (const Case& c : cases) {
    const kv::PriorityList split = kv::splitPriorityList(c.list);
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < split.tokenCount; ++i) tokens.emplace_back(split.token(i));
    EXPECT_EQ(tokens, c.tokens) << c.list;
    EXPECT_EQ(split.given, c.given) << c.list;
  }
}

TEST_F(AudioPreferenceTest, ShortAndOversizedSections) {
  // Three bytes are too few even for the 4-byte CRC_32, so nothing is written.
  Bytes three{0x02, 0xB0, 0x00};
  Bytes copy = three;
  reorderForGerman(copy);
  EXPECT_EQ(copy, three);

  // 4 to 11 bytes: no header to read, nothing to walk; the last 4 bytes get the CRC.
  Bytes eight{0x02, 0xB0, 0x05, 0x00, 0xDE, 0xAD, 0xBE, 0xEF};
  reorderForGerman(eight);
  EXPECT_EQ(kv::crc32Mpeg(eight), 0u);
  EXPECT_EQ(eight[0], 0x02);

  // The section is 12 + 11 + 11 + 5 * 4000 + 4 = 20038 bytes, larger than the buffer. It stays
  // byte for byte the same, its flipped last bit included.
  Bytes big = kvtest::buildPmt({.entries = concat({{kEng, kDeu}, fillers(4000, 0x300)})});
  ASSERT_GT(big.size(), kv::kReorderBufferSize);
  big.back() ^= 1;
  Bytes bigCopy = big;
  reorderForGerman(bigCopy);
  EXPECT_EQ(bigCopy, big);
}

TEST_F(AudioPreferenceTest, SectionOf20000BytesIsStillReordered) {
  // 12 + 11 + 11 + 5 * n + 4 = 20000 -> 3992.4: pad with one program descriptor.
  PmtLayout layout{.programDescriptors = kvtest::otherDescriptor(0x09, 0), .entries = concat({{kEng, kDeu}, fillers(3992, 0x300)})};
  Bytes section = kvtest::buildPmt(layout);
  ASSERT_EQ(section.size(), 20000u);
  reorderForGerman(section);
  // kDeu moves to the front. identity(3994, 2) covers the fillers at indices 2 to 3993, which stay
  // in order.
  EXPECT_TRUE(kvtest::bytesEqual(section, kvtest::buildPmt(kvtest::reordered(layout, join({1, 0}, identity(3994, 2))))));
}

}  // namespace
