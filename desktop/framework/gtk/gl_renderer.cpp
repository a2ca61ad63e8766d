/*
 * Chooses how web views composite by asking OpenGL who draws. A throwaway context on the default
 * screen yields the renderer's name, the name is matched against known software rasterisers, and
 * the resulting policy is kept for the life of the process.
 */
#include "corvane/framework/gtk/gl_renderer.h"

#include <epoxy/gl.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace corvane::framework::gtk {

// Matches a lower-cased substring, so a name with a version or other text around it is still
// found.
bool is_software_renderer(std::string_view renderer) {
  std::string lower(renderer);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::array<std::string_view, 5> kSoftware = {"llvmpipe", "softpipe", "swrast",
                                                         "software", "lavapipe"};
  return std::any_of(kSoftware.begin(), kSoftware.end(),
                     [&](std::string_view s) { return lower.find(s) != std::string::npos; });
}

std::optional<std::string> default_screen_gl_renderer() {
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen) return std::nullopt;
  GError* error = nullptr;
  GdkGLContext* context = gdk_window_create_gl_context(gdk_screen_get_root_window(screen), &error);
  std::optional<std::string> renderer;
  if (context && gdk_gl_context_realize(context, &error)) {
    gdk_gl_context_make_current(context);
    // glGetString needs the context current and may return null; the name is copied before the
    // context is cleared.
    if (const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER))) {
      renderer = name;
    }
    gdk_gl_context_clear_current();
  }
  g_clear_error(&error);
  if (context) g_object_unref(context);
  return renderer;
}

WebKitHardwareAccelerationPolicy web_view_acceleration_policy() {
  // The static's initialiser runs on the first call only; later calls return the stored policy
  // without touching OpenGL.
  static const WebKitHardwareAccelerationPolicy policy = [] {
    const auto renderer = default_screen_gl_renderer();
    return renderer && !is_software_renderer(*renderer)
               ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND
               : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
  }();
  return policy;
}

}  // namespace corvane::framework::gtk
