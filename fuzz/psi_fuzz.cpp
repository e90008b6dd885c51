// libFuzzer target for the PSI code that reads broadcast data: the PMT loop's entries and their
// classification, reorderAudio and packetizePmt on arbitrary sections with arbitrary wishes and
// priority lists, all taken from the input; and the SDT reader on the same section, whose
// entry, when found, must come back whole from the one-service SDT built with it.
// Input: [flags][counter][pid:2][langpid:4][list length:2][list][lang length][lang][section...]
// The section sits in a heap buffer of exactly its size and the output in one of exactly 9400
// bytes, so AddressSanitizer reports any read or write outside them. Checked after each call:
// the length stays; a rewritten section keeps its header, holds exactly the bytes it had before
// its CRC_32 (rearranged) and carries a right CRC_32; the packets carry the whole section.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "config/config.h"
#include "config/log.h"
#include "psi/audio_preference.h"
#include "psi/crc32.h"
#include "psi/pmt.h"
#include "psi/pmt_loop.h"
#include "psi/stream_kind.h"
#include "psi/psi_state.h"
#include "psi/sdt.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos = 0;
  std::uint8_t u8() { return pos < size ? data[pos++] : 0; }
  std::span<const std::uint8_t> take(std::size_t n) {
    n = std::min(n, size - pos);
    std::span<const std::uint8_t> part(data + pos, n);
    pos += n;
    return part;
  }
};

// The bytes before the CRC_32, as a multiset.
void byteCounts(std::span<const std::uint8_t> section, std::size_t (&counts)[256]) {
  std::fill(std::begin(counts), std::end(counts), 0);
  if (section.size() < 4) return;
  for (std::uint8_t b : section.first(section.size() - 4)) ++counts[b];
}

void checkReordered(std::span<const std::uint8_t> before, std::span<const std::uint8_t> after) {
  check(before.size() == after.size());
  if (std::equal(before.begin(), before.end(), after.begin())) return;
  // Rewritten: only sections of 4 to 20000 bytes, a right CRC_32, the same header.
  check(after.size() >= 4 && after.size() <= kv::kReorderBufferSize);
  check(kv::crc32Mpeg(after) == 0);
  std::size_t head = after.size();
  if (after.size() >= 12) head = std::min<std::size_t>(12 + (((before[10] & 0x0F) << 8) | before[11]), after.size());
  head = std::min(head, after.size() - 4);
  check(std::equal(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(head), after.begin()));
  std::size_t countsBefore[256];
  std::size_t countsAfter[256];
  byteCounts(before, countsBefore);
  byteCounts(after, countsAfter);
  check(std::equal(std::begin(countsBefore), std::end(countsBefore), std::begin(countsAfter)));
}

// Entries follow each other from the loop's start, each starting before the CRC_32 with its
// descriptors inside the bytes before it; only the last can run into it.
void checkLoop(std::span<const std::uint8_t> section, bool modern) {
  kv::PmtLoop loop(section);
  check(loop.start() <= section.size());
  const std::size_t crcStart = section.size() >= 4 ? section.size() - 4 : 0;
  std::size_t expected = loop.start();
  bool ended = false;
  kv::PmtEntry entry;
  while (loop.next(entry)) {
    check(!ended && entry.offset == expected && entry.offset < crcStart && entry.size >= 5);
    check(entry.descriptors.empty() ||
          (entry.descriptors.data() == section.data() + entry.offset + 5 &&
           entry.offset + 5 + entry.descriptors.size() <= crcStart));
    ended = !entry.complete;
    expected = entry.offset + entry.size;
    for (kv::StreamSource source : {kv::StreamSource::caPmt, kv::StreamSource::pmt}) {
      kv::classifyStream({source, modern}, entry.streamType, entry.pid, entry.descriptors);
    }
    kv::ByteReader descriptors(entry.descriptors);
    kv::Descriptor descriptor;
    std::size_t count = 0;
    while (kv::nextDescriptor(descriptors, descriptor)) check(++count <= entry.descriptors.size() / 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool logReady = [] {
    kv::logOpen("/dev/null");  // the log lines are formatted, and thrown away
    return true;
  }();
  (void)logReady;

  Input in{data, size};
  const std::uint8_t flags = in.u8();
  int counter = static_cast<std::int8_t>(in.u8());
  const std::uint16_t pid = static_cast<std::uint16_t>(((in.u8() << 8) | in.u8()) & 0x1FFF);
  std::uint32_t langpid = 0;
  for (int i = 0; i < 4; ++i) langpid = (langpid << 8) | in.u8();
  const std::size_t listLength = static_cast<std::size_t>((in.u8() << 8) | in.u8()) % 301;
  std::span<const std::uint8_t> list = in.take(listLength);
  std::span<const std::uint8_t> lang = in.take(in.u8());
  std::span<const std::uint8_t> sectionBytes = in.take(size);

  kv::Config config = kv::builtInConfig();
  config.useaudiopriority = flags & 0x01;
  config.logaudiopriority = (flags >> 1) & 0x03;
  config.logreadspeed = (flags >> 3) & 0x01;
  config.modernstreams = (flags >> 7) & 0x01;
  kv::setConfig(config);
  const kv::PriorityList priority =
      kv::splitPriorityList(std::string_view(reinterpret_cast<const char*>(list.data()), list.size()));
  kv::AudioWishKeys wishKeys;
  kv::setAudioWishLang(wishKeys, std::string_view(reinterpret_cast<const char*>(lang.data()), lang.size()));
  wishKeys.pid = static_cast<std::int32_t>(langpid);
  const kv::AudioWish wish = kv::audioWishOf(wishKeys);
  kv::PsiState psi;
  psi.pmtVersion = static_cast<std::uint16_t>(flags >> 4);

  const std::size_t length = sectionBytes.size();
  auto section = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(length, 1));
  std::span<std::uint8_t> sectionSpan(section.get(), length);
  std::copy(sectionBytes.begin(), sectionBytes.end(), sectionSpan.begin());

  checkLoop(sectionSpan, config.modernstreams > 0);

  kv::ServiceEntry entry;
  if (kv::findSdtService(sectionSpan, pid, entry) == kv::SdtOutcome::found) {
    std::array<std::uint8_t, kv::kSdtSectionMax> built{};
    const std::size_t builtLength = kv::makeSdtSection(built, 1105, counter, pid, entry);
    kv::ServiceEntry back;
    check(builtLength > 0 && kv::crc32Mpeg(std::span<const std::uint8_t>(built.data(), builtLength)) == 0);
    check(kv::findSdtService(std::span<const std::uint8_t>(built.data(), builtLength), pid, back) == kv::SdtOutcome::found);
    check(back == entry);
    kv::serviceNames(entry);
  }

  // reorderAudio alone, on sections of any size the input gives (the 20000-byte limit included).
  kv::reorderAudio(sectionSpan, wish, priority);
  checkReordered(sectionBytes, sectionSpan);

  // Applying it again to its own result is allowed too (a later lap does so).
  if (length <= kv::kPmtSectionSize) {
    auto copy = std::make_unique<std::uint8_t[]>(std::max<std::size_t>(length, 1));
    std::span<std::uint8_t> copySpan(copy.get(), length);
    std::copy(sectionBytes.begin(), sectionBytes.end(), copySpan.begin());
    auto out = std::make_unique<std::uint8_t[]>(kv::kPmtOutputRoom);
    std::span<std::uint8_t> outSpan(out.get(), kv::kPmtOutputRoom);
    const int firstCounter = counter;
    kv::notePmtVersion(copySpan, psi);
    if (config.useaudiopriority > 0) kv::reorderAudio(copySpan, wish, priority);
    const int written = kv::packetizePmt(outSpan, pid, counter, copySpan);
    if (config.useaudiopriority > 0) {
      checkReordered(sectionBytes, copySpan);
    } else {
      check(std::equal(sectionBytes.begin(), sectionBytes.end(), copySpan.begin()));
    }
    if (length == 0) {
      check(written == 0);
      return 0;
    }
    const std::size_t packets = std::min<std::size_t>(50, 1 + length / 184);
    check(written == static_cast<int>(packets * 188));
    check(counter == static_cast<int>((static_cast<unsigned>(firstCounter) + packets) & 0x0F));
    std::size_t position = 0;
    for (std::size_t k = 0; k < packets; ++k) {
      const std::uint8_t* p = out.get() + k * 188;
      check(p[0] == 0x47);
      check(p[1] == ((k == 0 ? 0x40 : 0x00) | (pid >> 8)));
      check(p[2] == (pid & 0xFF));
      check(p[3] == (0x10 | ((static_cast<unsigned>(firstCounter) + k) & 0x0F)));
      std::size_t from = 4;
      if (k == 0) {
        check(p[4] == 0);
        from = 5;
      }
      for (std::size_t i = from; i < 188; ++i, ++position) {
        check(p[i] == (position < length ? copySpan[position] : 0xFF));
      }
    }
    check(position >= std::min<std::size_t>(length, 9199));
  }
  return 0;
}
