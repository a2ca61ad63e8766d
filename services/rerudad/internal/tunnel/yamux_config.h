#pragma once
// The multiplexer settings of a tunnel session: backlog 256, stream window 256 KiB, open
// time-out 75 s, close time-out 300 s, keep-alive every `keep_alive` with a write time-out of
// twice that; keep-alive off (and a 10 s write time-out) when `keep_alive` is not positive. Pure.

#include <chrono>

#include "yamux/config.h"

namespace rerudad::tunnel {

yamux::Config yamuxConfig(std::chrono::nanoseconds keep_alive);

}  // namespace rerudad::tunnel
