// The CA message framer: whole messages out of the daemon's bytes in any split, a message whose
// length field gives no length taken with its header, and the search for the next tag after
// garbage or a length past the buffer.
#include "service/capmt_framer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes message(std::uint8_t marker, std::size_t payloadLength = 20) {
  Bytes m{0x9F, 0x80, 0x32};
  if (payloadLength < 0x80) {
    m.push_back(static_cast<std::uint8_t>(payloadLength));
  } else {
    m.push_back(0x82);
    m.push_back(static_cast<std::uint8_t>(payloadLength >> 8));
    m.push_back(static_cast<std::uint8_t>(payloadLength));
  }
  for (std::size_t i = 0; i < payloadLength; ++i) m.push_back(marker);
  return m;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// What the framer reports for `input` fed in pieces of `piece` bytes: each message as "m<its
// first payload byte>:<length>", each other result as its kind, and the bytes skipped.
struct Report {
  std::vector<std::string> events;
  std::size_t skipped = 0;
};

Report feed(const Bytes& input, std::size_t piece) {
  kv::CaFramer framer;
  Report report;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    std::span<const std::uint8_t> bytes{input.data() + at, std::min(piece, input.size() - at)};
    for (;;) {
      const kv::CaFrame frame = kv::caFramerNext(framer, bytes);
      report.skipped += frame.skipped;
      if (frame.kind == kv::CaFrameKind::needMore) break;
      if (frame.kind == kv::CaFrameKind::message) {
        EXPECT_EQ(frame.message.size(), frame.payloadOffset + frame.payloadLength);
        report.events.push_back("m" + std::to_string(frame.message[frame.payloadOffset]) + ":" +
                                std::to_string(frame.payloadLength));
      } else {
        report.events.push_back(frame.kind == kv::CaFrameKind::badLength ? "bad" : "long");
      }
    }
    EXPECT_TRUE(bytes.empty());
  }
  return report;
}

TEST(CaFramer, WhatComesOutOfTheDaemonsBytes) {
  struct Case {
    const char* name;
    Bytes input;
    std::vector<std::string> events;
    std::size_t skipped;
  };
  const Bytes tooLong = {0x9F, 0x80, 0x32, 0x82, 0x04, 0x00};  // 1024 payload bytes
  const Case cases[] = {
      {"one message", message(1), {"m1:20"}, 0},
      {"two in a row", join({message(1), message(2, 300)}), {"m1:20", "m2:300"}, 0},
      {"the largest that fits the buffer", message(3, 1024 - 7), {"m3:1017"}, 0},
      {"garbage before", join({Bytes{0x00, 0x9F, 0x80, 0x31, 0x9F}, message(1)}), {"m1:20"}, 5},
      {"long form 80, then a message", join({Bytes{0x9F, 0x80, 0x32, 0x80}, message(1)}), {"bad", "m1:20"}, 0},
      {"payload length 0", join({Bytes{0x9F, 0x80, 0x32, 0x00}, message(1)}), {"bad", "m1:20"}, 0},
      {"payload length 0 in two length bytes", join({Bytes{0x9F, 0x80, 0x32, 0x82, 0x00, 0x00}, message(1)}),
       {"bad", "m1:20"}, 0},
      {"longer than the buffer, then a message", join({tooLong, message(1)}), {"long", "m1:20"}, 5},
      {"a length of many bytes", join({Bytes{0x9F, 0x80, 0x32, 0x90}, Bytes(16, 0xFF), message(1)}),
       {"long", "m1:20"}, 19},
      {"a message cut short", Bytes{0x9F, 0x80, 0x32, 0x14, 0x01}, {}, 0},
      {"the start of a tag turned into garbage", Bytes{0x9F, 0x80, 0x00}, {}, 3},
      {"nothing like a tag", Bytes(5000, 0x47), {}, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, byte by byte and in pieces of odd sizes: always the same.
    for (std::size_t piece : {c.input.size(), std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                              std::size_t{1000}}) {
      SCOPED_TRACE(piece);
      const Report report = feed(c.input, piece);
      EXPECT_EQ(report.events, c.events);
      EXPECT_EQ(report.skipped, c.skipped);
    }
  }
}

// A message cut at any byte into two reads is the same message.
TEST(CaFramer, EveryCutOfAStreamGivesTheSameMessages) {
  const Bytes stream = join({Bytes{0x12, 0x9F}, message(1), Bytes{0x9F, 0x80, 0x32, 0x80}, message(2, 200),
                             Bytes{0x9F, 0x80, 0x32, 0x82, 0x7F, 0xFF}, message(3)});
  const std::vector<std::string> expected = {"m1:20", "bad", "m2:200", "long", "m3:20"};
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    kv::CaFramer framer;
    std::vector<std::string> events;
    for (const Bytes& part : {Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut)),
                              Bytes(stream.begin() + static_cast<std::ptrdiff_t>(cut), stream.end())}) {
      std::span<const std::uint8_t> bytes{part};
      for (kv::CaFrame frame = kv::caFramerNext(framer, bytes); frame.kind != kv::CaFrameKind::needMore;
           frame = kv::caFramerNext(framer, bytes)) {
        events.push_back(frame.kind == kv::CaFrameKind::message ? "m" + std::to_string(frame.message[frame.payloadOffset]) + ":" +
                                                                      std::to_string(frame.payloadLength)
                         : frame.kind == kv::CaFrameKind::badLength ? "bad"
                                                                    : "long");
      }
    }
    EXPECT_EQ(events, expected) << "cut at " << cut;
  }
}

}  // namespace
