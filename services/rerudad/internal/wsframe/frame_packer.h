#pragma once
// Groups the multiplexer's outgoing bytes into WebSocket messages that hold whole yamux frames
// only, at most 65536 bytes each. Bytes that do not yet form a whole frame wait for the next
// `pack`. Pure; not thread-safe (one writer owns it).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "corvane/common/error.h"

namespace rerudad::wsframe {

inline constexpr std::size_t kMaxMessage = 65536;
inline constexpr std::size_t kMaxDataPayload = 32768;

// Size of the whole frame at the start of `bytes`: 0 when its header is not complete yet;
// a protocol error for a DATA frame announcing more than 32768 bytes.
corvane::Result<std::size_t> frameSize(std::span<const std::uint8_t> bytes);

class FramePacker {
 public:
  // Appends `bytes` and returns the messages now complete, as slices of the packer's buffer
  // that stay valid until the next call. On error nothing is kept of this call's bytes.
  corvane::Result<std::vector<std::span<const std::uint8_t>>> Pack(
      std::span<const std::span<const std::uint8_t>> bytes);

  std::size_t Held() const { return partial_.size() - consumed_; }

 private:
  std::vector<std::uint8_t> partial_;
  std::size_t consumed_ = 0;
};

}  // namespace rerudad::wsframe
