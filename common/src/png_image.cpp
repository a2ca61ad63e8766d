/*
 * Decodes PNG bytes to RGBA through libpng's simplified API and shrinks such images by averaging
 * blocks of pixels. Both functions share one layout: four bytes per pixel and rows packed without
 * padding, so pixel (x, y) starts at (y * width + x) * 4. Decoding reports failures as errors,
 * while downscaling has no error path and leaves the output zeroed when a dimension is zero.
 */
#include "corvane/common/png_image.h"

#include <png.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace corvane {

Result<RgbaImage> decode_png(std::string_view bytes) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  // The size test comes first because png_sig_cmp reads eight bytes.
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0) {
    return fail("not a PNG image");
  }
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    return fail(std::string("PNG image cannot be read: ") + image.message);
  }
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = image.width;
  out.height = image.height;
  // PNG_IMAGE_SIZE depends on image.format, so the format has to be set before this.
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    const std::string why = image.message;
    png_image_free(&image);
    return fail("PNG image cannot be decoded: " + why);
  }
  return out;
}

RgbaImage downscale(const RgbaImage& src, std::uint32_t width, std::uint32_t height) {
  RgbaImage out;
  out.width = width;
  out.height = height;
  out.pixels.assign(std::size_t(width) * height * 4, 0);
  if (src.width == 0 || src.height == 0 || width == 0 || height == 0) return out;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint32_t y0 = y * src.height / height;
    // The max keeps at least one source row per output row when enlarging: 2 rows to 4 gives y = 0
    // the range 0 to 0, widened to 0 to 1.
    const std::uint32_t y1 = std::max(y0 + 1, (y + 1) * src.height / height);
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint32_t x0 = x * src.width / width;
      const std::uint32_t x1 = std::max(x0 + 1, (x + 1) * src.width / width);
      double r = 0, g = 0, b = 0, a = 0;
      for (std::uint32_t sy = y0; sy < y1; ++sy) {
        for (std::uint32_t sx = x0; sx < x1; ++sx) {
          const std::uint8_t* p = &src.pixels[(std::size_t(sy) * src.width + sx) * 4];
          // Weighting by alpha keeps the colour of transparent pixels out of the mean: opaque red
          // averaged with transparent green gives (255, 0, 0, 128), not a muddy mix.
          const double w = p[3];
          r += p[0] * w;
          g += p[1] * w;
          b += p[2] * w;
          a += w;
        }
      }
      const double n = double(x1 - x0) * (y1 - y0);
      std::uint8_t* q = &out.pixels[(std::size_t(y) * width + x) * 4];
      // A block with zero total alpha keeps the zero colour from assign, which also avoids
      // dividing by zero.
      if (a > 0) {
        q[0] = std::uint8_t(r / a + 0.5);
        q[1] = std::uint8_t(g / a + 0.5);
        q[2] = std::uint8_t(b / a + 0.5);
      }
      q[3] = std::uint8_t(a / n + 0.5);
    }
  }
  return out;
}

}  // namespace corvane
