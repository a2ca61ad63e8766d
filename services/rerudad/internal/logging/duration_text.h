#pragma once
// Durations written with unit letters: hours, minutes and seconds from one second on (1s, 1.5s,
// 1m30s, 10m0s, 1h0m0s; leading zero units left out), ms, µs or ns below one second, "0s" for
// zero, a leading "-" when negative. Pure; thread-safe.

#include <chrono>
#include <string>

namespace rerudad::logging {

std::string DurationText(std::chrono::nanoseconds d);

}  // namespace rerudad::logging
