#pragma once
// Fitting the main window to its monitor's work area, in physical pixels: the window keeps its
// size when it fits, otherwise shrinks to the work area; its minimum never exceeds the fitted
// size; it is centred (pinned to the left or top edge when it does not fit). Pure arithmetic
// plus one apply step; the apply step runs where window commands may run.

#include <string>
#include <utility>

#include "corvane/framework/types.h"
#include "corvane/shell/server_link/server_link_services.h"

namespace corvane::framework {
class WebviewWindow;
}

namespace corvane::desktop {

struct Area {
  double x = 0, y = 0, width = 0, height = 0;
};

struct WindowFit {
  std::pair<double, double> inner;     // client width, height
  std::pair<double, double> min;       // minimum client width, height
  std::pair<double, double> position;  // outer top-left x, y
};

// The fit for a client area `client` inside outer size `outer` on `work` at `scale`; minimum
// 1000 × 680 logical. Every min/max ignores a NaN operand.
WindowFit compute_window_fit(const Area& work, double scale, framework::PhysicalSize client,
                             framework::PhysicalSize outer);

// "window fit: work area Area { ... }, chrome (..) -> WindowFit { ... } (physical px, scale ..)"
std::string window_fit_line(const Area& work, std::pair<double, double> chrome,
                            const WindowFit& fit, double scale);

// Reads the monitor and sizes, sets minimum, size and position (failures ignored) and logs the
// fit; logs "window fit skipped: no monitor" when no monitor can be had.
void fit_window_to_work_area(const framework::WebviewWindow& window, const LogFn& log);

}  // namespace corvane::desktop
