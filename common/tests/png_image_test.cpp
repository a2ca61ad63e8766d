#include "corvane/common/png_image.h"

#include <gtest/gtest.h>

#include "corvane/common/encoding.h"

namespace corvane {
namespace {

// A 2×1 RGBA PNG: one opaque red pixel, one fully transparent pixel.
const char* kTwoPixels =
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAYAAAD0In+KAAAAD0lEQVR42mP4z8AARAwMAAz8Af/"
    "lhqjSAAAAAElFTkSuQmCC";

TEST(PngImage, DecodesToRgba) {
  auto bytes = encoding::base64_decode(kTwoPixels);
  ASSERT_TRUE(bytes);
  auto img = decode_png(*bytes);
  ASSERT_TRUE(img) << img.error().message;
  EXPECT_EQ(img->width, 2u);
  EXPECT_EQ(img->height, 1u);
  EXPECT_EQ(img->pixels, (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 0, 0}));
}

TEST(PngImage, RefusesOtherData) {
  EXPECT_FALSE(decode_png(""));
  EXPECT_FALSE(decode_png("GIF89a......"));
  auto bytes = encoding::base64_decode(kTwoPixels);
  EXPECT_FALSE(decode_png(bytes->substr(0, 30))) << "a truncated image must fail";
}

TEST(PngImage, DownscaleWeightsByAlpha) {
  auto img = decode_png(*encoding::base64_decode(kTwoPixels));
  ASSERT_TRUE(img);
  const RgbaImage one = downscale(*img, 1, 1);
  // Red stays red (the transparent neighbour does not darken it); alpha halves.
  EXPECT_EQ(one.pixels, (std::vector<std::uint8_t>{255, 0, 0, 128}));
}

}  // namespace
}  // namespace corvane
