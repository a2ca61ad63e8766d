/*
 * Checks the header codec in both directions against hand-written wire bytes, so a mistake made
 * alike in encoder and decoder can't cancel out.
 */
#include "yamux/frame.h"

#include <gtest/gtest.h>

#include <vector>

namespace rerudad::yamux {
namespace {

// bytes must hold exactly kHeaderSize entries, because the test copies all of them into a fixed
// array.
struct Case {
  Header header;
  std::vector<std::uint8_t> bytes;
};

// The last case gives every byte of the multi-byte fields a distinct value, so any swapped
// position shows, and its version 7 and type 9 must survive unchecked.
TEST(FrameHeader, EncodesBigEndianAndDecodesBack) {
  const std::vector<Case> cases = {
      {MakeHeader(FrameType::kData, 0, 1, 5), {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5}},
      {MakeHeader(FrameType::kWindowUpdate, flag::kSyn, 3, 0x10000),
       {0, 1, 0, 1, 0, 0, 0, 3, 0, 1, 0, 0}},
      {MakeHeader(FrameType::kPing, flag::kAck, 0, 0xDEADBEEF),
       {0, 2, 0, 2, 0, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF}},
      {MakeHeader(FrameType::kGoAway, 0, 0, 2), {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
      {MakeHeader(FrameType::kData, flag::kFin | flag::kRst, 0xFFFFFFFE, 0),
       {0, 0, 0, 12, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 0}},
      {Header{7, 9, 0x1234, 0x01020304, 0x0A0B0C0D},
       {7, 9, 0x12, 0x34, 1, 2, 3, 4, 0x0A, 0x0B, 0x0C, 0x0D}},
  };
  for (const auto& c : cases) {
    auto encoded = EncodeHeader(c.header);
    EXPECT_EQ(std::vector<std::uint8_t>(encoded.begin(), encoded.end()), c.bytes);
    HeaderBytes raw;
    std::copy(c.bytes.begin(), c.bytes.end(), raw.begin());
    EXPECT_EQ(DecodeHeader(raw), c.header);
  }
}

}  // namespace
}  // namespace rerudad::yamux
