#pragma once
// The connector's service wiring: from the checked configuration to running components. `Serve`
// builds the route ceiling, the guarded dialer and the tunnel Manager, applies the restored route
// list (which starts the tunnel), serves the control API on the listener and waits until `stop`
// is requested or the control server fails; then it stops gracefully and closes the Manager.
//
// The saved-route store and the control API are other packages; they plug in through
// `Neighbours`. Without a store nothing is restored (the control route alone is applied); without
// a control server the listener stays open unanswered until stop. Called once, on the main
// thread; returns the control server's error, or nothing after a clean stop.

#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include "config/run_config.h"
#include "corvane/common/error.h"
#include "guard/guard.h"
#include "logging/logger.h"
#include "policy/policy.h"
#include "tunnel/manager.h"

namespace rerudad::service {

inline constexpr std::string_view kVersion = "0.8.0";

// The route Ceiling the policy, the dialer, the tunnel and the control API share.
policy::Ceiling newCeiling(const config::RunConfig& cfg);

// The one guarded dialer of the process: on a desktop with the desktop rules and the gateway, on
// a server with loopback allowed only for exact entries and the control route's own address.
guard::Dialer newDialer(const config::RunConfig& cfg, const policy::Ceiling& ceiling);

// The tunnel Manager's configuration with the production timings.
tunnel::Config managerConfig(const config::RunConfig& cfg, const policy::Ceiling& ceiling,
                             std::shared_ptr<const guard::Dialer> dialer,
                             const logging::Logger& audit);

// What the control API is built from. Everything is shared, not borrowed: a control server that
// outlives its stop grace keeps what its handlers use alive after `Serve` returned (the Manager
// is closed by then, so its Apply changes nothing).
struct ControlInputs {
  std::shared_ptr<const config::RunConfig> config;
  policy::Ceiling ceiling;
  std::shared_ptr<const guard::Dialer> dialer;
  std::shared_ptr<tunnel::Manager> manager;  // Apply for POST /policy, Refused for the report
  std::vector<std::string> routes;           // the list applied at start, control route first
  std::string tunnel_key_id;                 // empty without a key
  std::shared_ptr<const logging::Logger> log;
};

struct Neighbours {
  // The saved routes, admitted against the ceiling, control route first.
  std::function<std::vector<std::string>(const policy::Ceiling&, const logging::Logger&)> restore;
  // Serves the control API on `listener_fd` (and owns it) until `stop`, then shuts down within
  // 5 s; returns an error when serving failed.
  std::function<corvane::Result<void>(int listener_fd, std::stop_token stop, ControlInputs inputs)>
      control;
  // How long a stop waits for `control` before `Serve` returns without it; tests shorten it.
  std::chrono::nanoseconds control_grace = std::chrono::seconds(5);
};

corvane::Result<void> Serve(std::stop_token stop, const logging::Logger& log, int listener_fd,
                            config::RunConfig cfg, Neighbours neighbours = {});

}  // namespace rerudad::service
