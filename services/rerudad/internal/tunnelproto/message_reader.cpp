/*
 * Each message is a 4-byte big-endian length and then its body. held_ carries unfinished bytes
 * from call to call, while the cursor marks what this call has used up.
 */
#include "tunnelproto/message_reader.h"

#include <fmt/format.h>

#include <cstdint>

#include "tunnelproto/constants.h"
#include "tunnelproto/errors.h"

namespace rerudad::tunnelproto {

corvane::Result<std::vector<Message>> MessageReader::Feed(std::string_view bytes) {
  held_.append(bytes);
  std::vector<Message> out;
  std::size_t at = 0;
  while (held_.size() - at >= 4) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(held_.data() + at);
    const std::uint32_t length = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                 (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
    // Failing returns before the erase below, so the bad bytes stay held and would be met again.
    if (length > kMaxStreamMessage) {
      return std::unexpected(
          ProtocolError(fmt::format("stream message of {} bytes exceeds the limit", length)));
    }
    if (held_.size() - at < 4 + std::size_t{length}) break;
    auto message = DecodeMessage(std::string_view(held_).substr(at + 4, length));
    if (!message) return std::unexpected(message.error());
    out.push_back(std::move(*message));
    at += 4 + std::size_t{length};
  }
  // Dropped once after the loop; a partial message stays.
  held_.erase(0, at);
  return out;
}

}  // namespace rerudad::tunnelproto
