#pragma once
// Internal: how the web views composite. Accelerated compositing on a software rasteriser leaves
// parts of the page undrawn after a popup menu or dialog closes over it, so the web views
// composite only where the display has a hardware renderer. The renderer is read once per
// process from an OpenGL context on the default screen. Main thread only.

#include <optional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace corvane::framework::gtk {

// True for the renderer names of software rasterisers (llvmpipe, softpipe, swrast, "Software
// Rasterizer" and the like). Pure.
bool is_software_renderer(std::string_view renderer);

// GL_RENDERER of a context on the default screen; nullopt when none can be made.
std::optional<std::string> default_screen_gl_renderer();

// NEVER when there is no GL context or only a software one, else ON_DEMAND. Asked once.
WebKitHardwareAccelerationPolicy web_view_acceleration_policy();

}  // namespace corvane::framework::gtk
