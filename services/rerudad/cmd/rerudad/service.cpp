#include "service.h"

namespace rerudad::cmd {

// The service wiring (ceiling, dialer, tunnel manager, saved routes, secrets, tokens, control
// API) lands here later; until then `run` must not look as if it served.
corvane::Result<void> serve(std::stop_token, const logging::Logger&, ControlListener,
                            config::RunConfig) {
  return corvane::fail("the tunnel service is not built into this binary");
}

}  // namespace rerudad::cmd
