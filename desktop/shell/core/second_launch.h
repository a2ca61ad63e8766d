#pragma once
// Later launches of the program. A launch that finds another copy running hands its arguments
// and working directory to that copy and ends; the first copy hears them on the single-copy
// lock's socket for the whole run, gives links among them to the deep-link handlers and brings
// its main window forward.

#include <memory>
#include <optional>
#include <string>

#include "corvane/common/clock.h"
#include "corvane/platform/single_instance.h"
#include "corvane/platform/xdg_dirs.h"
#include "corvane/shell/core/shell_context.h"

namespace corvane::desktop {

// Hands over (waiting at most 5 s; a failure is logged as "second launch not handed over: ...")
// and ends the process with exit code 0.
[[noreturn]] void hand_over_and_exit(int argc, char** argv, const std::string& identifier,
                                     const platform::EnvLookup& env, Clock& clock,
                                     const LogFn& log);

// Starts hearing later launches when `lock` is held; null without a lock or when the listener
// cannot start ("second launches not heard: ..."). The listener stops when it is destroyed.
std::unique_ptr<platform::SecondLaunchListener> listen_for_second_launches(
    const std::optional<platform::SingleInstanceLock>& lock, std::shared_ptr<ShellContext> shell,
    const LogFn& log);

}  // namespace corvane::desktop
