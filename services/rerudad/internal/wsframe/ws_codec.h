#pragma once
// WebSocket framing for the client end of the tunnel: parse a frame header from the server
// (unmasked), build a masked client frame header, mask a buffer in place. Pure; no I/O.
//
// ParseFrameHeader returns std::nullopt while `bytes` holds less than a whole header. It refuses
// reserved bits, unknown opcodes, a control frame that is fragmented or longer than 125 bytes,
// a masked frame (servers never mask) and a 64-bit length with the top bit set. Lengths encoded
// in more bytes than needed are accepted.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "corvane/common/error.h"

namespace rerudad::wsframe {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

inline constexpr std::size_t kMaxClientHeader = 14;  // 2 + 8-byte length + 4-byte mask key
inline constexpr std::size_t kMaxControlPayload = 125;

inline bool IsControl(Opcode op) { return (static_cast<std::uint8_t>(op) & 0x8) != 0; }

struct FrameHeader {
  bool fin = false;
  Opcode opcode = Opcode::kContinuation;
  std::uint64_t payload_length = 0;
  std::size_t header_size = 0;  // bytes of the header itself
};

corvane::Result<std::optional<FrameHeader>> ParseFrameHeader(std::span<const std::uint8_t> bytes);

// Writes the header of a masked client frame into `out` (at least kMaxClientHeader bytes) and
// returns its size. The shortest length encoding is used.
std::size_t BuildClientHeader(Opcode opcode, bool fin, std::uint64_t payload_length,
                              std::uint32_t mask_key, std::uint8_t* out);

// XORs `data` with the mask key, starting at key byte `position % 4`, and returns the position
// for the next call, so one payload can be masked in pieces. The key is taken in wire order:
// its first byte is the one BuildClientHeader writes first.
std::size_t Mask(std::span<std::uint8_t> data, std::uint32_t mask_key, std::size_t position = 0);

// Mask keys that scripts cannot predict: xorshift128+ seeded once from the system's CSPRNG.
// Masking guards against cache poisoning by proxies, not eavesdroppers, so a fast generator
// with a secret seed is enough. One per connection; not thread-safe.
class MaskKeys {
 public:
  MaskKeys();
  std::uint32_t Next();

 private:
  std::uint64_t s0_ = 0;
  std::uint64_t s1_ = 0;
};

}  // namespace rerudad::wsframe
