/*
 * Builds the connector's parts from one configuration and runs them until a stop or a control
 * server result. The ceiling from newCeiling feeds the dialer, the Manager and the control inputs,
 * so they work from the same limits. Serve applies the routes before the control thread starts,
 * then waits on a one-slot channel. It ends by returning the control result, or by passing the
 * stop on and waiting no longer than the grace. What the thread needs is copied or shared, since
 * it may outlive Serve.
 */
#include "service/wiring.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "tunnelproto/mac.h"

namespace rerudad::service {

using namespace std::chrono_literals;

policy::Ceiling newCeiling(const config::RunConfig& cfg) {
  bool tunnel = false;
  for (const auto& c : cfg.Capabilities) tunnel = tunnel || c == "tunnel";
  policy::Ceiling ceiling = policy::NewCeiling(cfg.Slot, tunnel, cfg.AllowedDestinations);
  ceiling.control_host = cfg.ControlAddress.IPText();
  ceiling.control_port = cfg.ControlAddress.port;
  ceiling.desktop = cfg.Desktop();
  // A gateway configured on a server has no effect here; it counts only together with desktop.
  ceiling.gateway = cfg.Desktop() && cfg.DesktopGateway.has_value();
  return ceiling;
}

guard::Dialer newDialer(const config::RunConfig& cfg, const policy::Ceiling& ceiling) {
  guard::Dialer dialer;
  if (cfg.Desktop()) {
    guard::Desktop desktop;
    desktop.control_port = ceiling.control_port;
    if (cfg.DesktopGateway) {
      auto address = guard::ParseAddr(cfg.DesktopGateway->IPText());
      if (address) desktop.gateway = guard::Endpoint(*address, cfg.DesktopGateway->port);
    }
    dialer.desktop = desktop;
    return dialer;
  }
  dialer.loopback_allowed = [ceiling](std::string_view host, std::uint16_t port) {
    return policy::MayReachThisMachine(ceiling, host, port) ||
           (host == ceiling.control_host && port == ceiling.control_port);
  };
  return dialer;
}

tunnel::Config managerConfig(const config::RunConfig& cfg, const policy::Ceiling& ceiling,
                             std::shared_ptr<const guard::Dialer> dialer,
                             const logging::Logger& audit) {
  tunnel::Config t;
  t.Endpoint = cfg.TunnelURL;
  t.Credential = cfg.Credential;
  t.Slot = cfg.Slot;
  t.Key = cfg.TunnelKey;
  t.Version = std::string(kVersion);
  t.Ceiling = ceiling;
  t.Dialer = std::move(dialer);
  t.KeepAlive = 20s;
  t.MinRetry = 1s;
  t.MaxRetry = 10s;
  t.RejectedRetry = 30s;
  t.RefusedRetry = 10s;
  t.RefusedMaxRetry = 600s;
  t.Audit = audit;
  return t;
}

corvane::Result<void> Serve(std::stop_token stop, const logging::Logger& log, int listener_fd,
                            config::RunConfig cfg, Neighbours neighbours) {
  const policy::Ceiling ceiling = newCeiling(cfg);
  auto dialer = std::make_shared<const guard::Dialer>(newDialer(cfg, ceiling));
  if (policy::BroadAllowance(ceiling)) {
    log.Warn(
        "ALLOWED_DESTINATIONS lets this Rerudad reach anything on your network; list only what "
        "Corvane needs");
  }
  const logging::Logger audit = log.Audit();
  std::shared_ptr<tunnel::Manager> manager =
      tunnel::NewManager(managerConfig(cfg, ceiling, dialer, audit));
  // Closes the Manager on every way out of Serve, the failed thread start included. Declared after
  // `manager`, so it is destroyed first and its reference still holds.
  struct CloseManager {
    tunnel::Manager& m;
    ~CloseManager() { m.Close(); }
  } close_manager{*manager};

  std::vector<std::string> routes =
      neighbours.restore ? neighbours.restore(ceiling, log) : policy::Decide(ceiling, {}).admitted;
  manager->Apply(routes);

  ControlInputs inputs;
  inputs.config = std::make_shared<const config::RunConfig>(cfg);
  inputs.ceiling = ceiling;
  inputs.dialer = dialer;
  inputs.manager = manager;
  inputs.routes = routes;
  inputs.tunnel_key_id = cfg.TunnelKey.empty() ? "" : tunnelproto::KeyID(cfg.TunnelKey);
  inputs.log = std::make_shared<const logging::Logger>(log);

  // The control server's result: a one-slot channel that outlives a thread left behind by a
  // slow stop.
  struct Channel {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<corvane::Result<void>> served;
  };
  // The thread's lambda holds it too, so a detached thread can still store its result and notify
  // after Serve has returned.
  auto channel = std::make_shared<Channel>();
  // Separate from `stop`: the control server hears of a stop only through request_stop below.
  std::stop_source control_stop;
  std::thread control_thread;
  if (neighbours.control) {
    try {
      control_thread =
          std::thread([channel, control = neighbours.control, fd = listener_fd,
                       token = control_stop.get_token(), inputs = std::move(inputs)]() mutable {
            auto result = control(fd, token, std::move(inputs));
            {
              std::lock_guard lock(channel->mu);
              channel->served = std::move(result);
            }
            channel->cv.notify_all();
          });
    } catch (const std::system_error& e) {
      // The control server never ran, so the listener it would have owned is closed here.
      if (listener_fd >= 0) ::close(listener_fd);
      return corvane::fail(std::string("the control API cannot start a thread: ") + e.what());
    }
  }
  {
    std::unique_lock lock(channel->mu);
    // Wakes on a result or on stop. Without a control server nothing fills the slot, so only stop
    // ends this wait.
    channel->cv.wait(lock, stop, [&] { return channel->served.has_value(); });
  }
  if (!control_thread.joinable()) {
    if (listener_fd >= 0) ::close(listener_fd);
    log.Info("rerudad stopping");
    return {};
  }
  {
    std::unique_lock lock(channel->mu);
    // A result that is already there wins over a stop that came at the same moment, so a serving
    // error is not lost.
    if (channel->served) {
      auto result = *channel->served;
      lock.unlock();
      control_thread.join();
      return result;
    }
  }
  log.Info("rerudad stopping");
  control_stop.request_stop();
  // A graceful stop that takes longer than the grace counts as clean; its thread finishes on its
  // own, holding its own references to what it uses.
  std::optional<corvane::Result<void>> result;
  {
    std::unique_lock lock(channel->mu);
    if (channel->cv.wait_for(lock, neighbours.control_grace,
                             [&] { return channel->served.has_value(); })) {
      result = *channel->served;
    }
  }
  if (!result) {
    // Destroying a std::thread that is still joinable would terminate the process.
    control_thread.detach();
    return {};
  }
  control_thread.join();
  return *result;
}

}  // namespace rerudad::service
