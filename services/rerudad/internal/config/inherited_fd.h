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
#include <optional>
#include <set>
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

// As above, but a number that is not in `inherited` (the descriptors open at exec) is refused
// before anything is read or closed: "NAME: descriptor N was not inherited by this process". The
// program's own descriptors can then never be taken for the parent's.
corvane::Result<std::string> ReadInheritedDescriptor(
    std::string_view name, std::string_view number, const std::set<int>& inherited,
    corvane::Clock& clock = corvane::system_clock(),
    std::chrono::nanoseconds limit = kDescriptorReadLimit);

// The descriptors of 3 or more open in this process right now.
std::set<int> openDescriptors();

// Records `openDescriptors()` as the inherited set. `main` calls it before the program opens a
// descriptor of its own; later calls change nothing. Thread-safe.
void RecordInheritedDescriptors();
// The recorded set, or nullopt when nothing was recorded (a test binary, not `main`).
std::optional<std::set<int>> recordedInheritedDescriptors();

// Moves `fd` to the lowest free number above every recorded inherited descriptor (and 10 or
// more), close-on-exec, closing the original; answers the new number, or `fd` when it cannot.
int MoveAboveInherited(int fd);

}  // namespace rerudad::config
