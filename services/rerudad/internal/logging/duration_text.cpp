#include "logging/duration_text.h"

#include <cstdint>

namespace rerudad::logging {
namespace {

// Digits of `v` after dropping its `prec` lowest decimal places, with the dropped places as a
// fraction whose trailing zeros are cut ("1500" with prec 3 gives "1.5").
std::string withFraction(std::uint64_t v, int prec) {
  std::string frac;
  bool nonzero = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    nonzero = nonzero || digit != '0';
    if (nonzero) frac.insert(frac.begin(), digit);
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  const bool negative = n < 0;
  // Through unsigned arithmetic so the most negative value keeps its magnitude.
  std::uint64_t u = negative ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      out = withFraction(u, 3) + "\u00b5s";
    } else {
      out = withFraction(u, 6) + "ms";
    }
  } else {
    const std::uint64_t secs_total = u / 1'000'000'000ULL;
    const std::uint64_t nanos = u % 1'000'000'000ULL;
    const std::uint64_t hours = secs_total / 3600;
    const std::uint64_t minutes = secs_total / 60 % 60;
    const std::uint64_t secs = secs_total % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    out += withFraction(secs * 1'000'000'000ULL + nanos, 9) + "s";
  }
  return negative ? "-" + out : out;
}

}  // namespace rerudad::logging
