#pragma once
// PNG decoding to 8-bit RGBA (any colour type, bit depth and interlacing libpng reads), and an
// area-averaging downscale. Thread-safe (no shared state).

#include <cstdint>
#include <string_view>
#include <vector>

#include "corvane/common/error.h"

namespace corvane {

struct RgbaImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4, rows top to bottom, straight alpha
};

// Fails with "not a PNG image" or libpng's message.
Result<RgbaImage> decode_png(std::string_view bytes);

// The image scaled to width × height by averaging the source area under each pixel
// (alpha-weighted, so transparent margins do not darken edges).
RgbaImage downscale(const RgbaImage& src, std::uint32_t width, std::uint32_t height);

}  // namespace corvane
