// The demux requests and filter records as the box's driver decodes them: the request
// numbers carry the write direction in the processor's own encoding (PowerPC and MIPS put
// it in the top three bits), and the records keep the driver's 44- and 20-byte layouts; the
// lines an entry's life logs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/settings.h"
#include "service/demux_entry.h"

namespace {

#if defined(__powerpc__) || defined(__mips__)
constexpr unsigned long kWriteOf4Bytes = 0x80040000;
#else
constexpr unsigned long kWriteOf4Bytes = 0x40040000;
#endif

TEST(DemuxRequest, NumbersAreTheBoxEncodingForThisProcessor) {
  struct Case {
    const char* name;
    unsigned long request;
    unsigned long number;
  };
  const Case cases[] = {
      {"start", kv::kDmxStart, 0x6F29},
      {"stop", kv::kDmxStop, 0x6F2A},
      {"section filter", kv::kDmxSetSectionFilter, 0x6F2B},
      {"PES filter", kv::kDmxSetPesFilter, 0x6F2C},
      {"buffer size", kv::kDmxSetBufferSize, 0x6F2D},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.request, kWriteOf4Bytes | c.number) << c.name << std::hex << " 0x" << c.request;
  }
}

TEST(DemuxRequest, RecordsHaveTheDriverLayout) {
  EXPECT_EQ(sizeof(kv::DmxSectionFilterRecord), 44u);
  EXPECT_EQ(offsetof(kv::DmxSectionFilterRecord, filter), 2u);
  EXPECT_EQ(offsetof(kv::DmxSectionFilterRecord, mask), 18u);
  EXPECT_EQ(offsetof(kv::DmxSectionFilterRecord, timeout), 36u);
  EXPECT_EQ(offsetof(kv::DmxSectionFilterRecord, flags), 40u);
  EXPECT_EQ(sizeof(kv::DmxPesFilterRecord), 20u);
  EXPECT_EQ(offsetof(kv::DmxPesFilterRecord, input), 4u);
  EXPECT_EQ(offsetof(kv::DmxPesFilterRecord, output), 8u);
  EXPECT_EQ(offsetof(kv::DmxPesFilterRecord, pesType), 12u);
  EXPECT_EQ(offsetof(kv::DmxPesFilterRecord, flags), 16u);
}

// Every line of an entry gives its PID in hexadecimal but the failure line, which gives it in
// decimal: tools that read the log look for it so.
TEST(DemuxRequest, TheFailureLineAloneGivesThePidInDecimal) {
  char root[] = "/tmp/kv_demux_XXXXXX";
  ASSERT_NE(mkdtemp(root), nullptr);
  setenv("KALVINTER_ROOT", root, 1);  // no demux device under it: the open fails
  kvtest::useBuiltInSettings();
  kvtest::LogCapture log;
  kv::DemuxEntry entry{};
  kv::initDemuxEntry(entry, 0x103, kv::DemuxEntryType::audio, 3);
  EXPECT_EQ(kv::openDemuxEntry(entry), -1);
  EXPECT_EQ(kv::startDemuxEntry(entry), -1);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"demuxentry inited 103 of type 1", "open pes pid 103",
                                                   "open pes pid 259 failed (-1) No such file or directory",
                                                   "starting demuxentry 103"}));
  unsetenv("KALVINTER_ROOT");
  rmdir(root);
}

}  // namespace
