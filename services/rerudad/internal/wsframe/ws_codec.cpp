/*
 * Parses the header of a frame from the server, builds the header of a masked client frame and
 * XORs payload bytes with the mask key. A sender draws a key from MaskKeys, gives the same key to
 * BuildClientHeader and Mask, and passes the position Mask returns into its next call for that
 * payload. Parsing keeps nothing between calls: after std::nullopt the caller tries again from the
 * frame's first byte with more data.
 */
#include "wsframe/ws_codec.h"

#include <array>
#include <bit>
#include <chrono>
#include <cstring>

#include "corvane/common/crypto.h"

namespace rerudad::wsframe {
namespace {

corvane::Error codecError(const char* what) {
  return corvane::Error(std::string("websocket: ") + what);
}

bool knownOpcode(std::uint8_t op) {
  switch (op) {
    case 0x0:
    case 0x1:
    case 0x2:
    case 0x8:
    case 0x9:
    case 0xA:
      return true;
    default:
      return false;
  }
}

}  // namespace

corvane::Result<std::optional<FrameHeader>> ParseFrameHeader(std::span<const std::uint8_t> b) {
  if (b.size() < 2) return std::nullopt;
  const std::uint8_t b0 = b[0];
  const std::uint8_t b1 = b[1];
  // Faults visible in the first two bytes are reported at once, before the extended length has
  // arrived.
  if ((b0 & 0x70) != 0) return std::unexpected(codecError("reserved bits set in a frame"));
  const std::uint8_t op = b0 & 0x0F;
  if (!knownOpcode(op)) return std::unexpected(codecError("unknown opcode in a frame"));
  if ((b1 & 0x80) != 0) return std::unexpected(codecError("masked frame from the server"));
  FrameHeader h;
  h.fin = (b0 & 0x80) != 0;
  h.opcode = static_cast<Opcode>(op);
  const std::uint8_t len7 = b1 & 0x7F;
  if (len7 < 126) {
    h.payload_length = len7;
    h.header_size = 2;
  } else if (len7 == 126) {
    if (b.size() < 4) return std::nullopt;
    h.payload_length = (std::uint64_t{b[2]} << 8) | b[3];
    h.header_size = 4;
  } else {
    if (b.size() < 10) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 2; i < 10; ++i) v = (v << 8) | b[i];
    // The standard requires this bit to be zero, so an accepted length also fits a signed 64-bit
    // integer.
    if ((v >> 63) != 0) return std::unexpected(codecError("frame length out of range"));
    h.payload_length = v;
    h.header_size = 10;
  }
  // Checked on the decoded length, so a control frame using the 16-bit form is judged only once
  // all 4 header bytes are there: 0x88, 0x7E alone still asks for more.
  if (IsControl(h.opcode)) {
    if (!h.fin) return std::unexpected(codecError("fragmented control frame"));
    if (h.payload_length > kMaxControlPayload) {
      return std::unexpected(codecError("control frame longer than 125 bytes"));
    }
  }
  return h;
}

std::size_t BuildClientHeader(Opcode opcode, bool fin, std::uint64_t length, std::uint32_t key,
                              std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>((fin ? 0x80 : 0) | static_cast<std::uint8_t>(opcode));
  std::size_t at = 2;
  if (length < 126) {
    out[1] = static_cast<std::uint8_t>(0x80 | length);
  } else if (length <= 0xFFFF) {
    out[1] = 0x80 | 126;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    at = 4;
  } else {
    out[1] = 0x80 | 127;
    // The shift falls from 56 to 0, so the highest byte goes first: for 65536 only out[7] is 1.
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
    at = 10;
  }
  // This byte order must match the one maskLoop uses to split the key, or the peer would unmask to
  // different bytes.
  out[at++] = static_cast<std::uint8_t>(key >> 24);
  out[at++] = static_cast<std::uint8_t>(key >> 16);
  out[at++] = static_cast<std::uint8_t>(key >> 8);
  out[at++] = static_cast<std::uint8_t>(key);
  return at;
}

namespace {

// The mask loop, compiled twice below: for plain x86-64 (16-byte vectors) and for AVX2.
[[gnu::always_inline]] inline std::size_t maskLoop(std::span<std::uint8_t> data, std::uint32_t key,
                                                   std::size_t position) {
  const std::array<std::uint8_t, 4> k = {
      static_cast<std::uint8_t>(key >> 24), static_cast<std::uint8_t>(key >> 16),
      static_cast<std::uint8_t>(key >> 8), static_cast<std::uint8_t>(key)};
  std::size_t pos = position & 3;
  std::uint8_t* p = data.data();
  std::size_t n = data.size();
  // Bytes one at a time until the key is back at its first byte, then 8 at a time.
  while (n > 0 && pos != 0) {
    *p++ ^= k[pos];
    pos = (pos + 1) & 3;
    --n;
  }
  std::uint8_t kk[8] = {k[0], k[1], k[2], k[3], k[0], k[1], k[2], k[3]};
  std::uint64_t k64;
  // Copied in memory order, so the 8-byte XOR gives the same result on any byte order. The memcpy
  // calls also spare `p` from having to be aligned.
  std::memcpy(&k64, kk, 8);
  // Eight bytes are two full turns of the key, so `pos` stays 0 throughout. Twelve bytes from
  // position 3 go as 1, 8 and 3, and 3 is returned.
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    v ^= k64;
    std::memcpy(p, &v, 8);
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    *p++ ^= k[pos];
    pos = (pos + 1) & 3;
    --n;
  }
  return pos;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define RERUDAD_MASK_AVX2 1
// Must run only on a CPU with AVX2. The loop is forced inline so that it is compiled for this
// function's target.
[[gnu::target("avx2")]] std::size_t maskAvx2(std::span<std::uint8_t> data, std::uint32_t key,
                                             std::size_t position) {
  return maskLoop(data, key, position);
}
#endif

std::size_t maskPlain(std::span<std::uint8_t> data, std::uint32_t key, std::size_t position) {
  return maskLoop(data, key, position);
}

}  // namespace

// Every outgoing payload byte passes through here on the session's thread; where the CPU has
// AVX2 the loop runs 32 bytes at a time. Chosen on first use, not by an ifunc, which would run
// before a sanitizer's runtime is up.
std::size_t Mask(std::span<std::uint8_t> data, std::uint32_t key, std::size_t position) {
#ifdef RERUDAD_MASK_AVX2
  static const auto impl = __builtin_cpu_supports("avx2") ? maskAvx2 : maskPlain;
  return impl(data, key, position);
#else
  return maskPlain(data, key, position);
#endif
}

MaskKeys::MaskKeys() {
  std::array<std::uint8_t, 16> seed{};
  // Should the system's generator fail, the clock still makes keys a script cannot guess.
  if (!corvane::crypto::random_bytes(seed)) {
    const auto t =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::memcpy(seed.data(), &t, 8);
  }
  std::memcpy(&s0_, seed.data(), 8);
  std::memcpy(&s1_, seed.data() + 8, 8);
  // From an all-zero state the generator would return 0 forever.
  if (s0_ == 0 && s1_ == 0) s1_ = 0x9E3779B97F4A7C15ull;
}

std::uint32_t MaskKeys::Next() {
  std::uint64_t x = s0_;
  const std::uint64_t y = s1_;
  s0_ = y;
  x ^= x << 23;
  s1_ = x ^ y ^ (x >> 17) ^ (y >> 26);
  // The sum wraps by design, and its upper half is used because the low bits of xorshift128+ are
  // the weaker ones.
  return static_cast<std::uint32_t>((s1_ + y) >> 32);
}

}  // namespace rerudad::wsframe
