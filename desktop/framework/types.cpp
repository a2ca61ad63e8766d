/*
 * Converts sizes and positions to whole physical pixels, scaling only logical values, and names
 * page load events for log lines.
 */
#include "corvane/framework/types.h"

#include <cmath>
#include <limits>

namespace corvane::framework {
namespace {

// Rounds half away from zero and clamps into [lo, hi]; NaN becomes 0.
double round_clamped(double v, double lo, double hi) {
  // NaN compares false with both limits, so without this it would reach the integer cast, which is
  // undefined for it.
  if (std::isnan(v)) return 0;
  double r = std::round(v);
  if (r < lo) return lo;
  if (r > hi) return hi;
  return r;
}

}  // namespace

PhysicalSize Size::to_physical(double scale) const {
  // Physical values pass unscaled: 1000 at scale 1.5 stays 1000, but a logical 1000 becomes 1500.
  double f = logical ? scale : 1.0;
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  return {static_cast<std::uint32_t>(round_clamped(width * f, 0, kMax)),
          static_cast<std::uint32_t>(round_clamped(height * f, 0, kMax))};
}

PhysicalPosition Position::to_physical(double scale) const {
  double f = logical ? scale : 1.0;
  constexpr double kMin = std::numeric_limits<std::int32_t>::min();
  constexpr double kMax = std::numeric_limits<std::int32_t>::max();
  return {static_cast<std::int32_t>(round_clamped(x * f, kMin, kMax)),
          static_cast<std::int32_t>(round_clamped(y * f, kMin, kMax))};
}

std::string_view to_string(PageLoadEvent e) {
  return e == PageLoadEvent::Started ? "Started" : "Finished";
}

}  // namespace corvane::framework
