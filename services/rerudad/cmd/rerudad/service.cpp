/*
 * Wires the configured parts together and hands them to `service::Serve` as two callbacks, one
 * that restores saved policy and one that runs the control API. Both share one state store, so
 * what the control API saves is what a later start restores. The control server is assembled only
 * when its callback runs, because it needs the tunnel manager, dialer and ceiling that the service
 * passes in.
 */
#include "service.h"

#include <memory>

#include "awsconf/loader.h"
#include "awstokens/sts.h"
#include "control/guard_probe.h"
#include "control/serve_until.h"
#include "secrets/aws.h"
#include "secrets/azure_key_vault.h"
#include "secrets/gcp_secret_manager.h"
#include "secrets/local_file.h"
#include "service/wiring.h"
#include "state/store.h"

namespace rerudad::cmd {
namespace {

// Names other than the three tested here fall through to AWS, so a new source needs its own
// branch. `load` is used only by that last case.
std::shared_ptr<secrets::Source> secretSource(const config::RunConfig& cfg,
                                              const secrets::AWS::LoadFn& load) {
  if (cfg.SecretsSource == "azure")
    return std::make_shared<secrets::AzureKeyVault>(cfg.AzureVaultURL);
  if (cfg.SecretsSource == "local-file") {
    return std::make_shared<secrets::LocalFile>(cfg.LocalSecretsFile);
  }
  if (cfg.SecretsSource == "gcp")
    return std::make_shared<secrets::GCPSecretManager>(cfg.GCPProject);
  return std::make_shared<secrets::AWS>(load);
}

// The control API on the listener: its settings from the configuration, POST /policy applied
// through the tunnel and saved in `store`.
service::Neighbours neighbours(const config::RunConfig& cfg, const logging::Logger& log) {
  auto store = std::make_shared<state::Store>(cfg.StateDir, log);
  service::Neighbours n;
  // Both callbacks capture the store's shared pointer by value, which keeps it alive after this
  // function returns.
  n.restore = [store](const policy::Ceiling& ceiling, const logging::Logger& logger) {
    return state::Restore(*store, logger, ceiling);
  };
  n.control = [store](int fd, std::stop_token stop,
                      service::ControlInputs in) -> corvane::Result<void> {
    // Read from `in` rather than captured: the outer `cfg` refers to an object that `serve` moves
    // from once this function has returned.
    const config::RunConfig& cfg = *in.config;
    // One AWS configuration shared by the secret source and the token issuer.
    auto loader = std::make_shared<awsconf::Loader>();
    loader->Profile = cfg.AWSProfile;
    loader->Region = cfg.AWSRegion;
    auto load = [loader] { return loader->Config(); };

    control::Server::Parts p;
    // Filled by position, so the order must follow the declaration of the settings type; two
    // swapped values of one type would still compile.
    p.settings = {std::string(service::kVersion),
                  in.tunnel_key_id,
                  cfg.TunnelKey,
                  cfg.Slot,
                  cfg.Capabilities,
                  in.ceiling,
                  cfg.AllowedSecretPrefix,
                  cfg.AllowedRoleARNs};
    std::shared_ptr<tunnel::Manager> manager = in.manager;
    // The callback holds its own reference to the manager, so routes can be applied for as long as
    // the `Routes` object exists.
    p.routes = std::make_shared<control::Routes>(
        [manager](const std::vector<std::string>& specs) { manager->Apply(specs); });
    p.routes->Init(in.routes);
    p.store = store;
    p.secrets = secretSource(cfg, load);
    p.tokens = std::make_shared<awstokens::STS>(load);
    p.probe = control::GuardProbe(in.dialer);
    p.refusals = [manager] { return manager->Refused(); };
    p.audit = *in.log;
    return control::ServeUntil(fd, stop, std::make_shared<control::Server>(std::move(p)));
  };
  return n;
}

}  // namespace

corvane::Result<void> serve(std::stop_token stop, const logging::Logger& log,
                            ControlListener listener, config::RunConfig config) {
  // Must come before the next statement, which moves `config` away while this call still reads it.
  auto n = neighbours(config, log);
  return service::Serve(stop, log, listener.release(), std::move(config), std::move(n));
}

}  // namespace rerudad::cmd
