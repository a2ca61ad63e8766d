#pragma once
// The yamux frame header: 12 bytes, big-endian, version 0.
//   version(1) type(1) flags(2) stream id(4) length(4)
// For DATA the length counts the payload that follows; for the other types it is a value
// (window delta, ping opaque value, go-away code) and no payload follows.
// Pure functions; thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace rerudad::yamux {

inline constexpr std::uint8_t kProtocolVersion = 0;
inline constexpr std::size_t kHeaderSize = 12;
// Every stream starts with this window in both directions; larger windows are announced with a
// WINDOW_UPDATE carried by the SYN or ACK.
inline constexpr std::uint32_t kInitialStreamWindow = 256 * 1024;

enum class FrameType : std::uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

namespace flag {
inline constexpr std::uint16_t kSyn = 1;
inline constexpr std::uint16_t kAck = 2;
inline constexpr std::uint16_t kFin = 4;
inline constexpr std::uint16_t kRst = 8;
}  // namespace flag

enum class GoAwayCode : std::uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

struct Header {
  std::uint8_t version = kProtocolVersion;
  std::uint8_t type = 0;  // a FrameType value; kept raw so that unknown types can be reported
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;

  friend bool operator==(const Header&, const Header&) = default;
};

using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

void EncodeHeader(const Header& header, std::span<std::uint8_t, kHeaderSize> out);
HeaderBytes EncodeHeader(const Header& header);
Header DecodeHeader(std::span<const std::uint8_t, kHeaderSize> in);

inline Header MakeHeader(FrameType type, std::uint16_t flags, std::uint32_t stream_id,
                         std::uint32_t length) {
  return Header{kProtocolVersion, static_cast<std::uint8_t>(type), flags, stream_id, length};
}

}  // namespace rerudad::yamux
