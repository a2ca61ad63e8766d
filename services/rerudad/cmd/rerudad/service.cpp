#include "service.h"

#include "service/wiring.h"

namespace rerudad::cmd {

corvane::Result<void> serve(std::stop_token stop, const logging::Logger& log,
                            ControlListener listener, config::RunConfig config) {
  return service::Serve(stop, log, listener.release(), std::move(config));
}

}  // namespace rerudad::cmd
