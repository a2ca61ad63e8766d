#pragma once
// GdkMonitor as the framework's Monitor: geometry and work area in physical pixels (GDK's
// application pixels times the monitor's scale). Main thread.

#include <gdk/gdk.h>

#include "corvane/framework/types.h"

namespace corvane::framework::gtk {

Monitor monitor_info(GdkMonitor* monitor);

}  // namespace corvane::framework::gtk
