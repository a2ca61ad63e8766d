/*
 * Checks how the packer cuts frames into messages, what it holds back, and when it fails. `frame`
 * and `concat` build the input, and `pack_sizes` reduces a call's result to message lengths for
 * the table of cases. The last test feeds one long input in several step sizes and compares the
 * joined messages with it.
 */
#include "wsframe/frame_packer.h"

#include <gtest/gtest.h>

#include "tunnelproto/check_message.h"
#include "tunnelproto/errors.h"
#include "yamux/frame.h"

namespace rerudad::wsframe {
namespace {

using yamux::FrameType;
using yamux::MakeHeader;

// Only DATA frames get payload bytes; for other types `length` is just a header value, so a window
// update of 1 << 20 is still 12 bytes.
std::vector<std::uint8_t> frame(FrameType type, std::uint32_t id, std::uint32_t length) {
  auto h = yamux::EncodeHeader(MakeHeader(type, 0, id, length));
  std::vector<std::uint8_t> out(h.begin(), h.end());
  if (type == FrameType::kData) out.resize(out.size() + length, 0x5A);
  return out;
}

std::vector<std::uint8_t> concat(const std::vector<std::vector<std::uint8_t>>& parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::size_t> pack_sizes(FramePacker& packer, std::span<const std::uint8_t> bytes) {
  std::span<const std::uint8_t> pieces[] = {bytes};
  auto messages = packer.Pack(pieces);
  EXPECT_TRUE(messages.has_value()) << messages.error().message;
  std::vector<std::size_t> sizes;
  // EXPECT_TRUE does not end the function, so a failed result must not be dereferenced here; the
  // caller then sees no sizes.
  if (messages) {
    for (auto m : *messages) sizes.push_back(m.size());
  }
  return sizes;
}

TEST(FramePacker, GroupsWholeFramesIntoMessagesOfAtMost65536Bytes) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> messages;
    std::size_t held;
  };
  std::vector<std::vector<std::uint8_t>> ten_updates(10,
                                                     frame(FrameType::kWindowUpdate, 1, 1 << 20));
  auto data100 = frame(FrameType::kData, 1, 100);
  // The limits behind the numbers: two full DATA frames take 2 * 32780 = 65560 bytes, 24 too many
  // for one message. With the second payload 24 bytes shorter they take 32780 + 32756 = 65536,
  // which still fits, and the 12-byte ping starts a new message.
  const std::vector<Case> cases = {
      {"a lone header waits",
       std::vector<std::uint8_t>(data100.begin(), data100.begin() + 12),
       {},
       12},
      {"three full DATA frames do not share a message",
       concat({frame(FrameType::kData, 1, 32768), frame(FrameType::kData, 3, 32768),
               frame(FrameType::kData, 5, 32768)}),
       {32780, 32780, 32780},
       0},
      {"ten window updates go as one message", concat(ten_updates), {120}, 0},
      {"a frame that fills a message exactly",
       concat({frame(FrameType::kData, 1, 32768), frame(FrameType::kData, 3, 32768 - 24),
               frame(FrameType::kPing, 0, 1)}),
       {65536, 12},
       0},
      {"an incomplete payload stays behind",
       concat({frame(FrameType::kPing, 0, 1),
               std::vector<std::uint8_t>(data100.begin(), data100.begin() + 50)}),
       {12},
       50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new packer for each case, so that bytes held by one do not lead the next.
    FramePacker packer;
    EXPECT_EQ(pack_sizes(packer, c.bytes), c.messages);
    EXPECT_EQ(packer.Held(), c.held);
  }
}

TEST(FramePacker, LoneHeaderIsSentWithItsPayload) {
  FramePacker packer;
  auto f = frame(FrameType::kData, 1, 100);
  // The first 12 bytes announce 100 more, so nothing is complete; the second call completes the
  // frame and returns 12 + 100 = 112 bytes in one message.
  EXPECT_TRUE(pack_sizes(packer, std::span(f).first(12)).empty());
  EXPECT_EQ(pack_sizes(packer, std::span(f).subspan(12)), std::vector<std::size_t>{112});
}

TEST(FramePacker, OversizedDataHeaderFailsBeforeItsPayload) {
  FramePacker packer;
  // One byte over the limit, and the header alone is passed: the error must come from the
  // announced length, without waiting for payload.
  auto h = yamux::EncodeHeader(MakeHeader(FrameType::kData, 0, 1, 32769));
  std::span<const std::uint8_t> pieces[] = {h};
  auto messages = packer.Pack(pieces);
  ASSERT_FALSE(messages.has_value());
  EXPECT_TRUE(tunnelproto::IsProtocolError(messages.error()));
  EXPECT_EQ(messages.error().message, "protocol error: a DATA frame of 32769 bytes");
}

TEST(FramePacker, AnySplitOfTheInputGivesCheckedMessagesInOrder) {
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::uint32_t i = 0; i < 60; ++i) {
    // The remainder keeps lengths within 0 to 32768, the largest payload allowed. Every third
    // frame is a window update, so bare headers and payloads of varied size mix.
    frames.push_back(frame(i % 3 == 0 ? FrameType::kWindowUpdate : FrameType::kData, 2 * i + 1,
                           (i * 7919) % 32769));
  }
  auto input = concat(frames);
  // Step 1 splits every header and payload, 11 is one byte short of a header, and 70000 is more
  // than one message can hold, so a single call may return several.
  for (std::size_t step : {1u, 11u, 4096u, 70000u}) {
    SCOPED_TRACE(step);
    FramePacker packer;
    std::vector<std::uint8_t> out;
    for (std::size_t at = 0; at < input.size(); at += step) {
      std::span<const std::uint8_t> piece(input.data() + at, std::min(step, input.size() - at));
      std::span<const std::uint8_t> pieces[] = {piece};
      auto messages = packer.Pack(pieces);
      ASSERT_TRUE(messages.has_value());
      for (auto m : *messages) {
        EXPECT_LE(m.size(), kMaxMessage);
        EXPECT_TRUE(tunnelproto::CheckMessage(m).has_value());
        // Copied at once, since the next `Pack` invalidates the slices.
        out.insert(out.end(), m.begin(), m.end());
      }
    }
    // The input ends on a frame boundary, so nothing may be left waiting.
    EXPECT_EQ(packer.Held(), 0u);
    EXPECT_TRUE(out == input);
  }
}

}  // namespace
}  // namespace rerudad::wsframe
