#pragma once
// The process's soft limit on open descriptors, raised to its hard limit at start: the control
// API's connections and the tunnel's streams then draw on the whole table the system allows,
// and the connection cap (half the soft limit) is as large as it may be. Not thread-safe with
// other changes of the limit.

#include <sys/resource.h>

namespace rerudad::cmd {

// Answers the soft limit in force afterwards (unchanged when raising failed).
rlim_t raiseOpenFileLimit();

}  // namespace rerudad::cmd
