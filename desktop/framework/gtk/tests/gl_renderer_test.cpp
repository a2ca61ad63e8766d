/*
 * Checks that is_software_renderer tells software rasterisers from real GPUs by the renderer
 * string.
 */
#include "corvane/framework/gtk/gl_renderer.h"

#include <gtest/gtest.h>

namespace corvane::framework::gtk {
namespace {

TEST(GlRendererTest, SoftwareRasterisersAreKnownByName) {
  // The AMD row mentions LLVM as well, so that word alone must not decide; the SWRAST row needs a
  // match that ignores case.
  const struct {
    const char* renderer;
    bool software;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Mesa X11 SWRAST", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
      {"NVIDIA GeForce RTX 3060/PCIe/SSE2", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_software_renderer(c.renderer), c.software) << c.renderer;
  }
}

}  // namespace
}  // namespace corvane::framework::gtk
