/*
 * Walks a message from front to back with one cursor, which moves past each header and, for DATA,
 * past the payload, so a good message ends exactly at the cursor. The header rules run before the
 * payload is skipped, and the first broken rule ends the walk with its error. No state survives
 * the call, so a frame cannot continue in the next message.
 */
#include "tunnelproto/check_message.h"

#include <fmt/format.h>

#include "tunnelproto/constants.h"
#include "tunnelproto/errors.h"

namespace rerudad::tunnelproto {
namespace {

enum : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum : std::uint16_t { kSyn = 1, kAck = 2 };

std::uint32_t u32At(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

corvane::Result<void> fault(std::string detail) { return std::unexpected(ProtocolError(detail)); }

corvane::Result<void> checkFrame(std::uint8_t version, std::uint8_t type, std::uint16_t flags,
                                 std::uint32_t stream_id, std::uint32_t length) {
  if (version != 0) return fault(fmt::format("frame version {}", version));
  if (type > kGoAway) return fault(fmt::format("unknown frame type {}", type));
  // The known flag bits are 1, 2, 4 and 8, so 15 is the highest legal value.
  if (flags >= 16) return fault(fmt::format("unknown flags {:#x}", flags));
  switch (type) {
    case kPing:
      if (stream_id != 0 || (flags != kSyn && flags != kAck)) {
        return fault("a PING is SYN or ACK on stream 0");
      }
      break;
    case kGoAway:
      if (stream_id != 0) return fault("a GO_AWAY off stream 0");
      break;
    default:
      if (stream_id == 0) return fault("a stream frame on stream 0");
      // In a WINDOW_UPDATE the length is a credit with no bytes behind it, so it has no cap here.
      if (type == kData && length > kMaxDataFrame) {
        return fault(fmt::format("DATA frame of {} bytes exceeds {}", length, kMaxDataFrame));
      }
  }
  return {};
}

}  // namespace

corvane::Result<void> CheckMessage(std::span<const std::uint8_t> message) {
  if (message.size() > kMaxBinaryMessage) {
    return fault(fmt::format("message of {} bytes exceeds {}", message.size(), kMaxBinaryMessage));
  }
  std::size_t at = 0;
  while (at < message.size()) {
    if (message.size() - at < kFrameHeaderSize) return fault("message ends inside a frame header");
    const std::uint8_t* h = message.data() + at;
    const std::uint8_t type = h[1];
    const auto flags = static_cast<std::uint16_t>((h[2] << 8) | h[3]);
    const std::uint32_t length = u32At(h + 8);
    if (auto r = checkFrame(h[0], type, flags, u32At(h + 4), length); !r) return r;
    at += kFrameHeaderSize;
    if (type == kData) {
      // The bytes left are compared, not a sum, so a huge length cannot wrap around.
      if (message.size() - at < length) return fault("message ends inside a DATA payload");
      at += length;
    }
  }
  return {};
}

}  // namespace rerudad::tunnelproto
