#pragma once
// The route check's probe made from the guarded dialer: its Resolve, DialChecked and Refusal,
// each run to completion on a private event loop of the calling (request) thread. The dialer
// must outlive the probe. Thread-safe.

#include <memory>

#include "control/route_check.h"
#include "guard/guard.h"

namespace rerudad::control {

RouteProbe GuardProbe(std::shared_ptr<const guard::Dialer> dialer);

}  // namespace rerudad::control
