/*
 * Turns an RGBA image into a GdkPixbuf backed by its own heap copy of the bytes.
 */
#include "corvane/framework/gtk/pixbuf.h"

#include <cstdint>
#include <vector>

namespace corvane::framework::gtk {

GdkPixbuf* pixbuf_of(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != std::size_t{image.width} * image.height * 4) {
    return nullptr;
  }
  // gdk_pixbuf_new_from_data does not copy, so this vector has to live until the destroy callback
  // deletes it with the pixbuf.
  auto* copy = new std::vector<std::uint8_t>(image.pixels);
  return gdk_pixbuf_new_from_data(
      copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
      static_cast<int>(image.height), static_cast<int>(image.width * 4),
      [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, copy);
}

}  // namespace corvane::framework::gtk
