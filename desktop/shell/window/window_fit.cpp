/*
 * Fits a window into the usable area of its monitor and logs the outcome. fit_window_to_work_area
 * reads the monitor and the window's sizes, passes them to the pure compute_window_fit, then
 * rounds the result and applies it. The calculation is in physical pixels; just the minimum size
 * starts as logical pixels and is multiplied by the scale.
 */
#include "corvane/shell/window/window_fit.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "corvane/framework/webview_window.h"

namespace corvane::desktop {
namespace {

constexpr double kMinLogicalWidth = 1000;
constexpr double kMinLogicalHeight = 680;

// Debug notation: every number with at least one decimal place (1440.0, 40.5).
std::string num(double v) {
  std::string text = fmt::format("{}", v);
  // fmt prints 1440.0 as "1440", so ".0" is added. Exponents, "nan" and "inf" are left alone; the
  // "n" in the search set catches the last two.
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

std::string pair_text(std::pair<double, double> p) {
  return fmt::format("({}, {})", num(p.first), num(p.second));
}

// Half away from zero, NaN as 0, clamped to [lo, hi].
double rounded(double v, double lo, double hi) {
  // Must come before the clamp, which would pass NaN through.
  if (std::isnan(v)) return 0;
  return std::clamp(std::round(v), lo, hi);
}

}  // namespace

WindowFit compute_window_fit(const Area& work, double scale, framework::PhysicalSize client,
                             framework::PhysicalSize outer) {
  const double cw = client.width, ch = client.height;
  // Converted to double before subtracting, so an outer size smaller than the client gives a
  // negative number that becomes 0, not a huge unsigned one.
  const double chrome_w = std::fmax(double(outer.width) - cw, 0);
  const double chrome_h = std::fmax(double(outer.height) - ch, 0);
  // At least 1, so a work area smaller than the chrome cannot give a zero or negative size.
  const double avail_w = std::fmax(work.width - chrome_w, 1);
  const double avail_h = std::fmax(work.height - chrome_h, 1);
  WindowFit fit;
  fit.inner = {std::fmin(cw, avail_w), std::fmin(ch, avail_h)};
  // The minimum may not exceed the fitted size. At scale 1.5 it would be 1500 wide, but with 1264
  // available it becomes 1264.
  fit.min = {std::fmin(kMinLogicalWidth * scale, fit.inner.first),
             std::fmin(kMinLogicalHeight * scale, fit.inner.second)};
  // Centres the window including its chrome. If it is still larger than the work area, the offset
  // is 0 and its top-left corner stays inside.
  fit.position = {work.x + std::fmax((work.width - (fit.inner.first + chrome_w)) / 2, 0),
                  work.y + std::fmax((work.height - (fit.inner.second + chrome_h)) / 2, 0)};
  return fit;
}

std::string window_fit_line(const Area& work, std::pair<double, double> chrome,
                            const WindowFit& fit, double scale) {
  // Doubled braces print as single ones.
  return fmt::format(
      "window fit: work area Area {{ x: {}, y: {}, width: {}, height: {} }}, chrome {} -> "
      "WindowFit {{ inner: {}, min: {}, position: {} }} (physical px, scale {})",
      num(work.x), num(work.y), num(work.width), num(work.height), pair_text(chrome),
      pair_text(fit.inner), pair_text(fit.min), pair_text(fit.position), scale);
}

void fit_window_to_work_area(const framework::WebviewWindow& window, const LogFn& log) {
  std::optional<framework::Monitor> monitor;
  // The query itself can fail, or succeed without a monitor, so both levels are tested before
  // falling back to the primary monitor.
  if (auto current = window.current_monitor(); current && *current) monitor = **current;
  if (!monitor) {
    if (auto primary = window.primary_monitor(); primary && *primary) monitor = **primary;
  }
  if (!monitor) {
    log("window fit skipped: no monitor");
    return;
  }
  auto client = window.inner_size();
  auto outer = window.outer_size();
  // Without both sizes the chrome is unknown, so the window keeps its size and place, and nothing
  // is logged.
  if (!client || !outer) return;

  const Area work{double(monitor->work_area.position.x), double(monitor->work_area.position.y),
                  double(monitor->work_area.size.width), double(monitor->work_area.size.height)};
  const double scale = monitor->scale_factor;
  const WindowFit fit = compute_window_fit(work, scale, *client, *outer);
  const std::pair<double, double> chrome = {std::fmax(double(outer->width) - client->width, 0),
                                            std::fmax(double(outer->height) - client->height, 0)};

  // The limits of the integer types for sizes and positions; double holds all three exactly.
  constexpr double kMaxSize = std::numeric_limits<std::uint32_t>::max();
  constexpr double kMinPos = std::numeric_limits<std::int32_t>::min();
  constexpr double kMaxPos = std::numeric_limits<std::int32_t>::max();
  (void)window.set_min_size(framework::Size::physical(rounded(fit.min.first, 0, kMaxSize),
                                                      rounded(fit.min.second, 0, kMaxSize)));
  (void)window.set_size(framework::Size::physical(rounded(fit.inner.first, 0, kMaxSize),
                                                  rounded(fit.inner.second, 0, kMaxSize)));
  (void)window.set_position(
      framework::Position::physical(rounded(fit.position.first, kMinPos, kMaxPos),
                                    rounded(fit.position.second, kMinPos, kMaxPos)));
  // Logs the computed values before rounding, such as 40.5. The results of the setters above are
  // ignored, so this line does not prove that they took effect.
  log(window_fit_line(work, chrome, fit, scale));
}

}  // namespace corvane::desktop
