#pragma once
// The voice session's tray pictures: the product mark in black on a transparent 41 × 54 canvas
// (embedded as a PNG, decoded on every use), and the same picture widened by 21 columns with a
// microphone drawn in them while the microphone listens. Pure; thread-safe.

#include <string_view>

#include "corvane/common/png_image.h"

namespace corvane::desktop {

inline constexpr std::uint32_t kMicrophoneColumns = 21;

// The embedded PNG bytes.
std::string_view voice_picture_png();

// Which parts of the microphone cover the pixel at column `c`, row `r` of a picture widened from
// `w` × `h` (only the 21 added columns are ever covered).
struct MicrophoneCover {
  bool body = false, holder = false, stand = false;
  bool any() const { return body || holder || stand; }
};
MicrophoneCover microphone_cover(std::uint32_t c, std::uint32_t r, std::uint32_t w,
                                 std::uint32_t h);

// `picture` with 21 transparent columns on its right holding an opaque black microphone: a
// capsule body, the lower half of a ring as its holder, and a stand below.
RgbaImage widen_with_microphone(const RgbaImage& picture);

}  // namespace corvane::desktop
