/*
 * Builds yamux frames by hand and runs CheckMessage over messages that must pass and messages that
 * must be refused. The builder does not check its input, so a case can hold a header that breaks a
 * rule or lies about its payload. Refusals are compared by their exact text, which also pins which
 * check answers first.
 */
#include "tunnelproto/check_message.h"

#include <gtest/gtest.h>

#include "tunnelproto/errors.h"

namespace rerudad::tunnelproto {
namespace {

// The announced length and the bytes that follow are separate, so a case can announce 100 bytes
// and send 99.
struct Frame {
  std::uint8_t version = 0, type = 0;
  std::uint16_t flags = 0;
  std::uint32_t stream = 1, length = 0;
  std::size_t payload = 0;  // DATA bytes that actually follow
};

// Writes the header fields in big-endian order, then the filler payload.
std::string bytes(std::initializer_list<Frame> frames) {
  std::string out;
  for (const auto& f : frames) {
    out += static_cast<char>(f.version);
    out += static_cast<char>(f.type);
    out += static_cast<char>(f.flags >> 8);
    out += static_cast<char>(f.flags);
    for (const std::uint32_t v : {f.stream, f.length}) {
      for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
    }
    out.append(f.payload, 'p');
  }
  return out;
}

// An honest DATA frame on stream 1, with n both as announced length and as payload size.
Frame data(std::uint32_t n, std::uint16_t flags = 0) { return {0, 0, flags, 1, n, n}; }

TEST(TunnelCheckMessage, Passes) {
  const std::pair<std::string, std::string> cases[] = {
      {"empty", ""},
      {"data of 32768", bytes({data(32768)})},
      {"data with every flag", bytes({data(3, 15)})},
      {"empty data", bytes({data(0, 4)})},
      {"window update far above the limit", bytes({{0, 1, 1, 9, 0xFFFFFFFF, 0}})},
      {"ping syn", bytes({{0, 2, 1, 0, 77, 0}})},
      {"ping ack", bytes({{0, 2, 2, 0, 77, 0}})},
      {"go away", bytes({{0, 3, 0, 0, 2, 0}})},
      {"several frames", bytes({data(10), {0, 1, 2, 3, 5, 0}, data(32768), data(0)})},
  };
  for (const auto& [name, bytes] : cases) {
    auto r = CheckMessage(bytes);
    // The text after << is evaluated only on failure, so error() is not read from a good result.
    EXPECT_TRUE(r.has_value()) << name << ": " << r.error().message;
  }
}

TEST(TunnelCheckMessage, Refuses) {
  // The 65537 zero bytes would otherwise fail as a stream frame on stream 0, so that case shows
  // the size check comes first. In the last case the walk must skip 12 + 5 bytes to find the bad
  // second frame.
  const std::pair<std::string, std::string> cases[] = {
      {std::string(65537, '\0'), "message of 65537 bytes exceeds 65536"},
      {bytes({data(1)}).substr(0, 11), "message ends inside a frame header"},
      {bytes({data(1)}) + std::string(5, '\0'), "message ends inside a frame header"},
      {bytes({{1, 0, 0, 1, 0, 0}}), "frame version 1"},
      {bytes({{0, 4, 0, 1, 0, 0}}), "unknown frame type 4"},
      {bytes({{0, 0, 0x10, 1, 0, 0}}), "unknown flags 0x10"},
      {bytes({{0, 1, 0x8001, 1, 0, 0}}), "unknown flags 0x8001"},
      {bytes({{0, 2, 3, 0, 0, 0}}), "a PING is SYN or ACK on stream 0"},
      {bytes({{0, 2, 0, 0, 0, 0}}), "a PING is SYN or ACK on stream 0"},
      {bytes({{0, 2, 1, 5, 0, 0}}), "a PING is SYN or ACK on stream 0"},
      {bytes({{0, 3, 0, 3, 0, 0}}), "a GO_AWAY off stream 0"},
      {bytes({{0, 0, 0, 0, 0, 0}}), "a stream frame on stream 0"},
      {bytes({{0, 1, 0, 0, 0, 0}}), "a stream frame on stream 0"},
      {bytes({{0, 0, 0, 1, 32769, 32769}}), "DATA frame of 32769 bytes exceeds 32768"},
      {bytes({{0, 0, 0, 1, 100, 99}}), "message ends inside a DATA payload"},
      {bytes({data(5), {0, 3, 0, 3, 0, 0}}), "a GO_AWAY off stream 0"},
  };
  for (const auto& [bytes, detail] : cases) {
    auto r = CheckMessage(bytes);
    // Stops here on an unexpected pass, since the next line reads the error.
    ASSERT_FALSE(r.has_value()) << detail;
    EXPECT_EQ(r.error().message, "protocol error: " + detail);
  }
}

}  // namespace
}  // namespace rerudad::tunnelproto
