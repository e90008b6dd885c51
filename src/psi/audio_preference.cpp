#include "psi/audio_preference.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "config/config.h"
#include "config/log.h"
#include "psi/bytes.h"
#include "psi/crc32.h"
#include "psi/language_table.h"

namespace kv {
namespace {

constexpr std::size_t kMaxPriorityLength = 300;
constexpr int kSearchBudget = 100;
constexpr int kWalkBudget = 100;

std::array<char, kMaxLangLength + 1> gLang{};
std::int32_t gLangPid = 0;
std::array<std::uint8_t, kReorderBufferSize> gReorderBuffer{};

int audioLogLevel() { return config().logaudiopriority; }

// PMT section fields (ISO/IEC 13818-1). The caller has checked that the bytes exist.
int programInfoLength(std::span<const std::uint8_t> section) { return get16(section, 10) & 0x0FFF; }
int entryStreamType(std::span<const std::uint8_t> section, int entry) {
  return get8(section, static_cast<std::size_t>(entry));
}
int entryPid(std::span<const std::uint8_t> section, int entry) {
  return get16(section, static_cast<std::size_t>(entry) + 1) & 0x1FFF;
}
int entryInfoLength(std::span<const std::uint8_t> section, int entry) {
  return get16(section, static_cast<std::size_t>(entry) + 3) & 0x0FFF;
}

constexpr std::uint8_t kPrivateDataType = 0x06;
// Descriptors that make a private-data stream sound, as DVB carries AC-3, E-AC-3, DTS and AAC.
constexpr std::array<std::uint8_t, 4> kAudioDescriptorTags = {0x6A, 0x7A, 0x7B, 0x7C};
constexpr std::array<std::uint8_t, 4> kModernAudioTypes = {0x0F, 0x11, 0x81, 0x87};

bool hasAudioDescriptor(std::span<const std::uint8_t> section, int entry) {
  const int length = static_cast<int>(section.size());
  // The descriptors end with the entry's ES_info or at the CRC, whichever comes first.
  const int end = std::min(entry + 5 + entryInfoLength(section, entry), length - 4);
  for (int descriptor = entry + 5; descriptor + 1 < end;
       descriptor += 2 + get8(section, static_cast<std::size_t>(descriptor) + 1)) {
    const std::uint8_t tag = get8(section, static_cast<std::size_t>(descriptor));
    if (std::find(kAudioDescriptorTags.begin(), kAudioDescriptorTags.end(), tag) != kAudioDescriptorTags.end()) {
      return true;
    }
  }
  return false;
}

// MPEG-1 and MPEG-2 audio always; with `modernstreams` also AAC, AC-3, E-AC-3 and DTS, which DVB
// sends as private data with a descriptor naming the codec. Teletext and subtitles never count.
bool isAudioEntry(std::span<const std::uint8_t> section, int entry) {
  const std::uint8_t type = static_cast<std::uint8_t>(entryStreamType(section, entry));
  if (type == 3 || type == 4) return true;
  if (config().modernstreams <= 0) return false;
  if (std::find(kModernAudioTypes.begin(), kModernAudioTypes.end(), type) != kModernAudioTypes.end()) return true;
  return type == kPrivateDataType && hasAudioDescriptor(section, entry);
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// What sscanf(wanted, "Tonoption %d", &option) gives: the word exactly, optional white space, an
// optional sign and at least one digit; -1 otherwise. A number beyond the int range gives -1 too
// (it could not be an ordinal anyway).
int tonoptionNumber(std::string_view wanted) {
  constexpr std::string_view kWord = "Tonoption";
  if (wanted.substr(0, kWord.size()) != kWord) return -1;
  std::size_t i = kWord.size();
  while (i < wanted.size() && isSpace(wanted[i])) ++i;
  bool negative = false;
  if (i < wanted.size() && (wanted[i] == '+' || wanted[i] == '-')) {
    negative = wanted[i] == '-';
    ++i;
  }
  if (i >= wanted.size() || wanted[i] < '0' || wanted[i] > '9') return -1;
  long long value = 0;
  for (; i < wanted.size() && wanted[i] >= '0' && wanted[i] <= '9'; ++i) {
    value = value * 10 + (wanted[i] - '0');
    if (value > INT_MAX) return -1;
  }
  return static_cast<int>(negative ? -value : value);
}

// strncasecmp(name, wanted, strlen(wanted)) == 0, for ASCII letters.
bool nameStartsWith(std::string_view name, std::string_view wanted) {
  if (wanted.size() > name.size()) return false;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (lowerAscii(name[i]) != lowerAscii(wanted[i])) return false;
  }
  return true;
}

int textLength(std::string_view text) { return static_cast<int>(text.size()); }

}  // namespace

void setAudioWishLang(std::string_view lang) {
  std::string_view text = lang.substr(0, std::min(lang.find('\0'), lang.size()));
  text = text.substr(0, std::min(text.size(), kMaxLangLength));
  gLang.fill('\0');
  std::copy(text.begin(), text.end(), gLang.begin());
}

void setAudioWishPid(std::int32_t pid) { gLangPid = pid; }

std::string_view audioWishLang() { return std::string_view(gLang.data()); }

std::int32_t audioWishPid() { return gLangPid; }

void resetAudioWish() {
  gLang.fill('\0');
  gLangPid = 0;
}

int findPreferredAudio(std::span<const std::uint8_t> section, std::int32_t audiopid,
                       std::string_view wanted) {
  const int level = audioLogLevel();
  const int option = tonoptionNumber(wanted);
  if (level > 1) logMessage("check language %.*s\n", textLength(wanted), wanted.data());

  const int length = static_cast<int>(section.size());
  int budget = kSearchBudget;
  int ordinal = 1;
  // Without bytes 10-11 there is no program_info_length and so no loop to search.
  int offset = length >= 12 ? 12 + programInfoLength(section) : length;
  // offset < length - 4 keeps the entry's five fixed bytes inside the section.
  while (offset < length - 4 && budget > 0) {
    const int esInfoLength = entryInfoLength(section, offset);
    if (audiopid > 0) {
      const int pid = entryPid(section, offset);
      if (pid == audiopid) {
        if (level > 0) logMessage("prefer audiopid=%d\n", audiopid);
        return offset;
      }
      if (level > 0) logMessage("no equal pids 0x%x != 0x%x\n", pid, audiopid);
    } else if (isAudioEntry(section, offset)) {
      const int descriptorsEnd = offset + 5 + esInfoLength;
      int descriptor = offset + 5;
      // descriptor < length - 4 keeps tag, length byte and the 3 code bytes inside the section.
      while (descriptor < length - 4 && descriptor < descriptorsEnd && budget > 0) {
        if (get8(section, static_cast<std::size_t>(descriptor)) == 0x0A) {
          if (ordinal == option) {
            if (level > 0) logMessage("prefer Tonoption %d\n", ordinal);
            return offset;
          }
          const char* codeBytes =
              reinterpret_cast<const char*>(section.data()) + descriptor + 2;
          std::string_view code(codeBytes, 3);
          code = code.substr(0, std::min(code.find('\0'), code.size()));
          std::string_view name = languageName(code);
          if (level > 1) {
            logMessage("check language %.*s (%.*s)\n", textLength(name), name.data(),
                       textLength(code), code.data());
          }
          if (nameStartsWith(name, wanted)) {
            if (level > 0) {
              logMessage("prefer language %.*s (%.*s) \n", textLength(name), name.data(),
                         textLength(wanted), wanted.data());
            }
            return offset;
          }
        }
        descriptor += 2 + get8(section, static_cast<std::size_t>(descriptor) + 1);
        --budget;
      }
      ++ordinal;
    }
    offset += 5 + esInfoLength;
    --budget;
  }
  if (budget <= 0 && level > 0) logMessage("error parsing pmt\n");
  return kNoEntry;
}

int choosePreferredAudio(std::span<const std::uint8_t> section, std::int32_t wantedPid) {
  // The private copy of the list: at most 300 characters.
  const std::array<char, 301>& configured = config().audiochannelspriority;
  std::array<char, kMaxPriorityLength + 1> list{};
  std::size_t listLength = 0;
  while (listLength < kMaxPriorityLength && listLength < configured.size() &&
         configured[listLength] != '\0') {
    list[listLength] = configured[listLength];
    ++listLength;
  }
  if (listLength == 0) return kNoEntry;

  int result = kNoEntry;
  const std::string_view lang = audioWishLang();
  if (wantedPid > 0 || !lang.empty()) result = findPreferredAudio(section, wantedPid, lang);

  std::string_view rest(list.data(), listLength);
  while (result == kNoEntry) {
    std::size_t start = rest.find_first_not_of('#');
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    std::string_view token = rest.substr(0, rest.find('#'));
    rest.remove_prefix(token.size());
    result = findPreferredAudio(section, 0, token);
  }
  return result;
}

void reorderAudio(std::span<std::uint8_t> section) {
  const int length = static_cast<int>(section.size());
  if (section.size() > kReorderBufferSize || length < 4) return;
  const int level = audioLogLevel();
  std::span<std::uint8_t> buffer(gReorderBuffer);

  // The content is assembled at `out`. A part that would not fit in the buffer is not copied, but
  // out still grows: that only happens on an irregular path, whose result is discarded below.
  int out = 0;
  auto append = [&](int from, int count) {
    const int available = std::max(0, std::min(count, length - from));
    if (out + count <= static_cast<int>(buffer.size())) {
      std::memcpy(buffer.data() + out, section.data() + from, static_cast<std::size_t>(available));
    }
    out += count;
  };

  const int head = length >= 12 ? std::min(12 + programInfoLength(section), length) : length;
  append(0, head);

  const int preferred = choosePreferredAudio(section, audioWishPid());

  int budget = kWalkBudget;
  bool inserted = false;
  int position = head;
  while (position < length - 4) {
    const int size = 5 + entryInfoLength(section, position);
    const int end = position + size;
    if (end > length - 4) {
      if (level > 0) logMessage("error reordering audio channels 1 %d > %d+1\n", end, length);
      break;
    }
    if (!inserted && isAudioEntry(section, position)) {
      if (preferred != kNoEntry) {
        if (level > 0) logMessage("insert prefered language\n");
        const int preferredSize = 5 + entryInfoLength(section, preferred);
        if (out + preferredSize > length) {
          if (level > 0) logMessage("error reordering audio channels 2\n");
          return;
        }
        // An entry that reaches past the section is cut at its end here; the walk then stops at
        // it (or before it) and it is also part of the rest: irregular, discarded below.
        append(preferred, preferredSize);
      }
      inserted = true;
    }
    if (position == preferred) {
      if (level > 1) logMessage("skip prefered language\n");
    } else {
      if (level > 1) logMessage("insert other part\n");
      append(position, size);
    }
    position = end;
    --budget;
    if (budget < 0) {
      if (level > 0) logMessage("inf loop protector\n");
      break;
    }
  }
  append(position, length - position);

  // Irregular: the preferred entry was dropped (passed over, never inserted) or is there twice
  // (inserted and part of the rest). The section is then left exactly as it came.
  if (out != length) return;

  std::memcpy(section.data(), buffer.data(), section.size());
  const std::size_t body = section.size() - 4;
  put32(section, body, crc32Mpeg(section.first(body)));
}

}  // namespace kv
