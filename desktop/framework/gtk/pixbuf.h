#pragma once
// Internal: an RGBA image as a GdkPixbuf that owns a copy of the pixels. Main thread only.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "corvane/framework/context.h"

namespace corvane::framework::gtk {

// A new reference, or nullptr when the image is empty or its pixels do not match its size.
GdkPixbuf* pixbuf_of(const RgbaImage& image);

}  // namespace corvane::framework::gtk
