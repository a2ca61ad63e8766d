#pragma once
// Reading a descriptor inherited from the parent (the desktop shell's filled pipes): read once to
// its end, at most 4096 bytes, and closed on every path once it was opened. A writer that never
// closes its end cannot hold start-up forever: the read gives up at the deadline.
// Not thread-safe with other users of the same descriptor (it takes it over and closes it).
//
// Failures: "NAME must be the number of a descriptor this process inherited (3 or more), got
// \"TEXT\"", "NAME: N is not a descriptor", "NAME: reading descriptor N: ...", "NAME: descriptor N
// holds more than 4096 bytes", "NAME: descriptor N was not closed by its writer within 10s".

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "corvane/common/clock.h"
#include "corvane/common/error.h"

namespace rerudad::config {

inline constexpr std::size_t kMaxDescriptorBytes = 4096;
inline constexpr std::chrono::seconds kDescriptorReadLimit{10};

// name = the variable naming the descriptor, number = its (already trimmed) value.
using DescriptorReader =
    std::function<corvane::Result<std::string>(std::string_view name, std::string_view number)>;

corvane::Result<std::string> ReadInheritedDescriptor(
    std::string_view name, std::string_view number, corvane::Clock& clock = corvane::system_clock(),
    std::chrono::nanoseconds limit = kDescriptorReadLimit);

}  // namespace rerudad::config
