/*
 * Fills a framework Monitor from what GDK reports about one monitor, scaling positions and sizes
 * on the way.
 */
#include "corvane/framework/gtk/gtk_monitor.h"

#include <string>

namespace corvane::framework::gtk {

Monitor monitor_info(GdkMonitor* monitor) {
  Monitor m;
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geo{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &geo);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  const char* maker = gdk_monitor_get_manufacturer(monitor);
  // GDK may know neither name, so the model is tried first, then the manufacturer, then an empty
  // string.
  m.name = model ? model : (maker ? maker : "");
  // At scale 2, a 1280 by 720 geometry becomes 2560 by 1440.
  m.position = {geo.x * scale, geo.y * scale};
  m.size = {static_cast<std::uint32_t>(geo.width * scale),
            static_cast<std::uint32_t>(geo.height * scale)};
  m.work_area = {{work.x * scale, work.y * scale},
                 {static_cast<std::uint32_t>(work.width * scale),
                  static_cast<std::uint32_t>(work.height * scale)}};
  m.scale_factor = scale;
  return m;
}

}  // namespace corvane::framework::gtk
