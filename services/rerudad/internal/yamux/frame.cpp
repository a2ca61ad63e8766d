/*
 * Converts the frame header between its struct and its 12 wire bytes by shifting, so the result
 * doesn't depend on host byte order.
 */
#include "yamux/frame.h"

namespace rerudad::yamux {

void EncodeHeader(const Header& h, std::span<std::uint8_t, kHeaderSize> out) {
  out[0] = h.version;
  out[1] = h.type;
  out[2] = static_cast<std::uint8_t>(h.flags >> 8);
  out[3] = static_cast<std::uint8_t>(h.flags);
  for (int i = 0; i < 4; ++i) {
    // Most significant byte first: the shift runs 24, 16, 8, 0, so 0x10000 becomes 0, 1, 0, 0.
    out[4 + i] = static_cast<std::uint8_t>(h.stream_id >> (24 - 8 * i));
    out[8 + i] = static_cast<std::uint8_t>(h.length >> (24 - 8 * i));
  }
}

HeaderBytes EncodeHeader(const Header& header) {
  HeaderBytes out;
  EncodeHeader(header, out);
  return out;
}

// Version and type are copied unchecked, so any 12 bytes decode.
Header DecodeHeader(std::span<const std::uint8_t, kHeaderSize> in) {
  auto u32 = [&](std::size_t at) {
    return (std::uint32_t{in[at]} << 24) | (std::uint32_t{in[at + 1]} << 16) |
           (std::uint32_t{in[at + 2]} << 8) | std::uint32_t{in[at + 3]};
  };
  Header h;
  h.version = in[0];
  h.type = in[1];
  h.flags = static_cast<std::uint16_t>((in[2] << 8) | in[3]);
  h.stream_id = u32(4);
  h.length = u32(8);
  return h;
}

}  // namespace rerudad::yamux
