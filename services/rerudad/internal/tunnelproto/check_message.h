#pragma once
// Checks one WebSocket binary message of the tunnel after sign-in: at most 65536 bytes, made of
// whole yamux frames (12-byte big-endian header: version, type, flags, stream id, length; only a
// DATA frame carries a payload, of at most 32768 bytes). PING is SYN or ACK on stream 0, GO_AWAY
// is on stream 0, DATA and WINDOW_UPDATE are off stream 0; flags are SYN|ACK|FIN|RST. An empty
// message passes. Every failure is a protocol error. Pure; thread-safe.

#include <cstdint>
#include <span>
#include <string_view>

#include "corvane/common/error.h"

namespace rerudad::tunnelproto {

corvane::Result<void> CheckMessage(std::span<const std::uint8_t> message);

inline corvane::Result<void> CheckMessage(std::string_view message) {
  return CheckMessage(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
}

}  // namespace rerudad::tunnelproto
