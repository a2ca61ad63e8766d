#pragma once
// Fixed values of the tunnel protocol, shared with the Corvane service.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace rerudad::tunnelproto {

inline constexpr std::int64_t kProtocolVersion = 1;
// The WebSocket subprotocol, also fed into both MACs.
inline constexpr std::string_view kProtocolName = "corvane-rerudad.v1";

inline constexpr std::size_t kMaxSignInMessage = 4096;
inline constexpr std::size_t kMaxStreamMessage = 65536;  // JSON body, without its 4-byte prefix
inline constexpr std::size_t kMaxBinaryMessage = 65536;
inline constexpr std::size_t kMaxDataFrame = 32768;
inline constexpr std::size_t kFrameHeaderSize = 12;
inline constexpr std::size_t kNonceSize = 32;
inline constexpr std::size_t kNonceHexSize = 64;
inline constexpr std::size_t kKeyIDSize = 16;
inline constexpr std::size_t kSessionIDSize = 16;
inline constexpr std::size_t kMacHexSize = 64;
inline constexpr std::int64_t kMinSlot = 1;
inline constexpr std::int64_t kMaxSlot = 250;
inline constexpr std::size_t kMaxVersionText = 64;

// Domain-separation labels. The service computes the same key ids and MACs, so these bytes are
// part of the protocol: never change them without a new protocol name.
inline constexpr std::string_view kKeyIDLabel = "corvane-rerudad.v1 tunnel-key:";
inline constexpr std::string_view kAuthLabel = "corvane-rerudad.v1 client auth";
inline constexpr std::string_view kServerLabel = "corvane-rerudad.v1 server accept";
static_assert(kKeyIDLabel.size() == 30 && kKeyIDLabel.back() == ':');
static_assert(kAuthLabel.size() == 30);
static_assert(kServerLabel.size() == 32);

// The codes a stream REFUSED may carry.
inline constexpr std::string_view kStreamRefusalCodes[] = {
    "not_declared", "not_allowed", "blocked", "dial_failed", "too_many_streams", "rate_limited"};

}  // namespace rerudad::tunnelproto
