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

// `picture` with 21 transparent columns on its right holding an opaque black microphone: a
// capsule body, the lower half of a ring as its holder, and a stand below.
RgbaImage widen_with_microphone(const RgbaImage& picture);

}  // namespace corvane::desktop
