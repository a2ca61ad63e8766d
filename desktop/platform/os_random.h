#pragma once
// Random bytes straight from the operating system's generator (getrandom), the Linux form of
// ProcessPrng. Thread-safe.

#include <cstdint>
#include <span>

#include "corvane/common/error.h"

namespace corvane::platform {

// Fills `out` completely; fails only when the kernel's generator cannot be read.
Result<void> os_random_bytes(std::span<std::uint8_t> out);

}  // namespace corvane::platform
