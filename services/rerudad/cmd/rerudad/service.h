#pragma once
// The body of `run` once the configuration is loaded, the logger made and the control listener
// open: builds the connector's components, serves until `stop` is requested or the control
// server fails, then stops gracefully. Returns an error when the control server failed (run
// exits with code 1). Called once, on the main thread.

#include <stop_token>

#include "config/run_config.h"
#include "control_listener.h"
#include "corvane/common/error.h"
#include "logging/logger.h"

namespace rerudad::cmd {

corvane::Result<void> serve(std::stop_token stop, const logging::Logger& log,
                            ControlListener listener, config::RunConfig config);

}  // namespace rerudad::cmd
