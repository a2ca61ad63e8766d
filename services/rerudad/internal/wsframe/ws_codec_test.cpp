// The WebSocket framing rules, by table: headers the server may send, headers it may not, the
// client headers we build, and masking in pieces.

#include "wsframe/ws_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace rerudad::wsframe {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(WsCodec, ParsesServerFrameHeaders) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool fin;
    Opcode opcode;
    std::uint64_t length;
    std::size_t header_size;
  };
  // The first byte is the final bit plus the opcode: 0x82 is a final binary frame, 0x02 an
  // unfinished one. The second is the length up to 125 (0x7D); 0x7E and 0x7F announce 2 or 8
  // length bytes, so 0x01, 0x00 reads as 256.
  const std::vector<Case> cases = {
      {"binary, 7-bit length", {0x82, 0x05}, true, Opcode::kBinary, 5, 2},
      {"text, empty", {0x81, 0x00}, true, Opcode::kText, 0, 2},
      {"continuation, not final", {0x00, 0x7D}, false, Opcode::kContinuation, 125, 2},
      {"16-bit length", {0x82, 0x7E, 0x01, 0x00}, true, Opcode::kBinary, 256, 4},
      {"16-bit length at its top", {0x82, 0x7E, 0xFF, 0xFF}, true, Opcode::kBinary, 65535, 4},
      {"64-bit length", {0x02, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}, false, Opcode::kBinary, 65536, 10},
      {"non-minimal 16-bit length", {0x82, 0x7E, 0x00, 0x05}, true, Opcode::kBinary, 5, 4},
      {"non-minimal 64-bit length",
       {0x82, 0x7F, 0, 0, 0, 0, 0, 0, 0, 3},
       true,
       Opcode::kBinary,
       3,
       10},
      {"ping with 125 bytes", {0x89, 0x7D}, true, Opcode::kPing, 125, 2},
      {"pong", {0x8A, 0x00}, true, Opcode::kPong, 0, 2},
      {"close", {0x88, 0x02}, true, Opcode::kClose, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Payload bytes after the header do not change the result.
    const Bytes with_payload = [&] {
      Bytes b = c.bytes;
      b.insert(b.end(), 3, 0xAB);
      return b;
    }();
    for (const Bytes* in : {&c.bytes, &with_payload}) {
      auto h = ParseFrameHeader(*in);
      // There are two layers to check: the outer result tells a refused frame from an accepted
      // one, the inner optional a whole header from a partial one.
      ASSERT_TRUE(h.has_value()) << h.error().message;
      ASSERT_TRUE(h->has_value());
      EXPECT_EQ((*h)->fin, c.fin);
      EXPECT_EQ((*h)->opcode, c.opcode);
      EXPECT_EQ((*h)->payload_length, c.length);
      EXPECT_EQ((*h)->header_size, c.header_size);
    }
    // Every shorter prefix asks for more bytes.
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      // Zero bytes are among the prefixes: an empty buffer is a request for more, not an error.
      auto h = ParseFrameHeader(std::span(c.bytes).first(n));
      ASSERT_TRUE(h.has_value()) << n;
      EXPECT_FALSE(h->has_value()) << n;
    }
  }
}

TEST(WsCodec, RefusesFramesAServerMayNotSend) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;
  };
  // Each case breaks one rule. 0xC2 is 0x82 with bit 0x40 added and 0x92 is 0x82 with 0x10; 0x09
  // is a ping without the final bit; 0x00, 0x7E is a length of 126, one above the control limit.
  const std::vector<Case> cases = {
      {"RSV1", {0xC2, 0x00}, "websocket: reserved bits set in a frame"},
      {"RSV3", {0x92, 0x00}, "websocket: reserved bits set in a frame"},
      {"opcode 3", {0x83, 0x00}, "websocket: unknown opcode in a frame"},
      {"opcode 0xB", {0x8B, 0x00}, "websocket: unknown opcode in a frame"},
      {"masked", {0x82, 0x81, 1, 2, 3, 4, 0}, "websocket: masked frame from the server"},
      {"fragmented ping", {0x09, 0x00}, "websocket: fragmented control frame"},
      {"close of 126 bytes",
       {0x88, 0x7E, 0x00, 0x7E},
       "websocket: control frame longer than 125 bytes"},
      {"top length bit",
       {0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0},
       "websocket: frame length out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = ParseFrameHeader(c.bytes);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().message, c.error);
  }
}

TEST(WsCodec, BuildsMaskedClientHeadersWithTheShortestLength) {
  struct Case {
    Opcode opcode;
    bool fin;
    std::uint64_t length;
    Bytes expected;
  };
  // The lengths sit on both sides of each change of encoding: 125 and 126, 65535 and 65536. The
  // second byte always has the mask bit, so 125 gives 0xFD and 126 gives 0xFE followed by 0x00,
  // 0x7E.
  const std::vector<Case> cases = {
      {Opcode::kBinary, true, 0, {0x82, 0x80, 0xA1, 0xB2, 0xC3, 0xD4}},
      {Opcode::kText, true, 125, {0x81, 0xFD, 0xA1, 0xB2, 0xC3, 0xD4}},
      {Opcode::kBinary, true, 126, {0x82, 0xFE, 0x00, 0x7E, 0xA1, 0xB2, 0xC3, 0xD4}},
      {Opcode::kBinary, false, 65535, {0x02, 0xFE, 0xFF, 0xFF, 0xA1, 0xB2, 0xC3, 0xD4}},
      {Opcode::kBinary, true, 65536, {0x82, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0, 0xA1, 0xB2, 0xC3, 0xD4}},
      {Opcode::kClose, true, 8, {0x88, 0x88, 0xA1, 0xB2, 0xC3, 0xD4}},
      {Opcode::kPong, true, 3, {0x8A, 0x83, 0xA1, 0xB2, 0xC3, 0xD4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // Two spare bytes, because the longest header fills all 14 and out[n] must still be inside the
    // array.
    std::uint8_t out[kMaxClientHeader + 2];
    std::memset(out, 0xEE, sizeof out);
    // The four key bytes all differ, so writing them in a wrong order would show.
    const auto n = BuildClientHeader(c.opcode, c.fin, c.length, 0xA1B2C3D4, out);
    EXPECT_EQ(Bytes(out, out + n), c.expected);
    EXPECT_EQ(out[n], 0xEE);  // nothing written past the header
  }
}

// Masking the reference way, one byte at a time.
Bytes maskedSlowly(Bytes data, std::uint32_t key) {
  // The key is split here on its own, highest byte first, so the expected result does not depend
  // on the code under test.
  const std::uint8_t k[4] = {static_cast<std::uint8_t>(key >> 24),
                             static_cast<std::uint8_t>(key >> 16),
                             static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key)};
  for (std::size_t i = 0; i < data.size(); ++i) data[i] ^= k[i % 4];
  return data;
}

TEST(WsCodec, MasksInPiecesLikeInOne) {
  Bytes data(1000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::uint32_t key = 0x37FA213D;
  const Bytes expected = maskedSlowly(data, key);
  // Pieces of every size from 1 to 17 exercise every key position and alignment.
  for (std::size_t piece = 1; piece <= 17; ++piece) {
    SCOPED_TRACE(piece);
    Bytes got = data;
    std::size_t pos = 0;
    for (std::size_t at = 0; at < got.size(); at += piece) {
      // The last piece may be short: with pieces of 17, 58 of them cover 986 bytes and 14 remain.
      const auto n = std::min(piece, got.size() - at);
      // Carrying the position over is what keeps the key in step. Pieces of 3 start at key bytes
      // 0, 3, 2, 1 and then 0 again.
      pos = Mask(std::span(got).subspan(at, n), key, pos);
    }
    EXPECT_EQ(got, expected);
    // The returned position counts all bytes masked so far, modulo 4, whatever the piece size; for
    // 1000 bytes it is 0.
    EXPECT_EQ(pos, data.size() % 4);
  }
  // Masking twice gives the data back.
  Bytes twice = data;
  // Each call starts at key byte 0 by default, so both XOR every byte with the same key byte and
  // cancel out.
  Mask(twice, key);
  Mask(twice, key);
  EXPECT_EQ(twice, data);
}

TEST(WsCodec, MaskKeysDifferAcrossConnectionsAndCalls) {
  MaskKeys a, b;
  std::set<std::uint32_t> seen;
  std::vector<std::uint32_t> from_a, from_b;
  for (int i = 0; i < 64; ++i) {
    from_a.push_back(a.Next());
    from_b.push_back(b.Next());
    seen.insert(from_a.back());
  }
  // Whole sequences are compared, so one value that happens to occur in both does not fail the
  // test.
  EXPECT_NE(from_a, from_b);  // each connection has its own seed
  // Asks for at least 61 different values among the 64 from one generator, which leaves room for a
  // chance repeat but catches one that is stuck or has a short cycle.
  EXPECT_GT(seen.size(), 60u);
}

}  // namespace
}  // namespace rerudad::wsframe
