/*
 * Checks the tray pictures pixel by pixel: the decoded mark, its copy widened by the microphone,
 * and the widening of a picture without pixels. The microphone is tested from two sides, as the
 * painted pixels of the widened image must agree with what microphone_cover answers for the same
 * column and row. Pixels are read as four bytes each, row by row, with alpha last.
 */
#include "corvane/shell/voice/voice_picture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace corvane::desktop {
namespace {

// Running bounds and count of the pixels added. The lower bounds start at 999, above the largest
// column (61) and row (53) used here, so the first pixel added sets them.
struct Box {
  std::uint32_t c0 = 999, c1 = 0, r0 = 999, r1 = 0;
  int count = 0;
  void add(std::uint32_t c, std::uint32_t r) {
    c0 = std::min(c0, c), c1 = std::max(c1, c), r0 = std::min(r0, r), r1 = std::max(r1, r);
    ++count;
  }
};

TEST(VoicePicture, EmbeddedMarkIsA41By54BlackPicture) {
  auto picture = decode_png(voice_picture_png());
  ASSERT_TRUE(picture) << picture.error().message;
  EXPECT_EQ(picture->width, 41u);
  EXPECT_EQ(picture->height, 54u);
  int opaque = 0, soft = 0;
  for (std::size_t i = 0; i < picture->pixels.size(); i += 4) {
    // The OR is 0 only when red, green and blue are each 0, so fully transparent pixels must be
    // black too.
    EXPECT_EQ(picture->pixels[i] | picture->pixels[i + 1] | picture->pixels[i + 2], 0);
    opaque += picture->pixels[i + 3] == 255;
    soft += picture->pixels[i + 3] > 0 && picture->pixels[i + 3] < 255;
  }
  EXPECT_GT(opaque, 0);
  EXPECT_GT(soft, 0);  // soft edges
}

TEST(VoicePicture, MicrophoneCoversExactlyThePixelsOfItsGeometry) {
  auto picture = decode_png(voice_picture_png());
  ASSERT_TRUE(picture);
  const RgbaImage wide = widen_with_microphone(*picture);
  ASSERT_EQ(wide.width, 62u);
  ASSERT_EQ(wide.height, 54u);
  Box all, body, holder, stand;
  for (std::uint32_t r = 0; r < 54; ++r) {
    for (std::uint32_t c = 0; c < 62; ++c) {
      const std::uint8_t* p = &wide.pixels[(std::size_t{r} * 62 + c) * 4];
      if (c < 41) {
        // The mark is copied unchanged into the leftmost 41 columns.
        EXPECT_EQ(0, std::memcmp(p, &picture->pixels[(std::size_t{r} * 41 + c) * 4], 4));
        continue;
      }
      const bool set = p[3] != 0;
      if (set) {
        EXPECT_EQ(p[0] | p[1] | p[2], 0);
        EXPECT_EQ(p[3], 255);
        all.add(c, r);
      }
      const MicrophoneCover cover = microphone_cover(c, r, 41, 54);
      EXPECT_EQ(cover.any(), set) << c << "," << r;
      if (cover.body) body.add(c, r);
      if (cover.holder) holder.add(c, r);
      if (cover.stand) stand.add(c, r);
    }
  }
  // The part counts add up to 151 + 50 + 18 = 219 while 216 pixels are painted: parts may overlap,
  // and three pixels belong to two of them.
  const struct {
    const char* name;
    const Box& box;
    int count;
    std::uint32_t c0, c1, r0, r1;
  } want[] = {
      {"all", all, 216, 43, 59, 12, 42},
      {"body", body, 151, 47, 55, 12, 30},
      {"holder", holder, 50, 43, 59, 29, 37},
      {"stand", stand, 18, 50, 52, 37, 42},
  };
  for (const auto& w : want) {
    EXPECT_EQ(w.box.count, w.count) << w.name;
    EXPECT_EQ(w.box.c0, w.c0) << w.name;
    EXPECT_EQ(w.box.c1, w.c1) << w.name;
    EXPECT_EQ(w.box.r0, w.r0) << w.name;
    EXPECT_EQ(w.box.r1, w.r1) << w.name;
  }
}

// The width still grows, 3 + 21 = 24, while the pixel buffer stays empty because the picture has
// no pixels to copy.
TEST(VoicePicture, AnEmptyPictureGetsOnlyTransparentColumns) {
  RgbaImage none;
  none.width = 3;
  const RgbaImage wide = widen_with_microphone(none);
  EXPECT_EQ(wide.width, 24u);
  EXPECT_TRUE(wide.pixels.empty());
}

}  // namespace
}  // namespace corvane::desktop
