/*
 * Carries a start from command-line words to a blocking call of `serve`, turning each way it can
 * fail into an exit code. The steps depend on one another: the logger's format comes from the
 * loaded mode, so a refused configuration is reported through a separate logger made just for that
 * line. The signal catcher is created before the configuration is read and stays on the stack
 * until `serve` returns, because `serve` stops through its token. The help command registers the
 * same flag table as `run`, so the two can't drift apart.
 */
#include "run_command.h"

#include <memory>
#include <mutex>

#include "config/config.h"
#include "config/default_dir.h"
#include "control_listener.h"
#include "flag_set.h"
#include "service.h"
#include "stop_signal.h"
#include "texts.h"

namespace rerudad::cmd {
namespace {

// The mutex keeps lines from different threads whole. It covers only writers that go through this
// sink, not text put straight on the same stream. The stream is held by reference, so it must
// outlive each logger that shares the sink.
class OstreamSink final : public logging::Sink {
 public:
  explicit OstreamSink(std::ostream& out) : out_(out) {}
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    // Nothing is appended here, so a line end has to come with `line`. The flush happens under the
    // lock, so a line is pushed out before the next one begins.
    out_ << line;
    out_.flush();
  }

 private:
  std::mutex mu_;
  std::ostream& out_;
};

struct RunFlags {
  std::string config;
  bool evaluation = false;
  bool version = false;
};

// The flag set keeps pointers into `values`, so `values` must stay in place until parsing or
// printing is done.
void addRunFlags(FlagSet& flags, RunFlags& values) {
  flags.stringFlag("config", &values.config,
                   "config file (KEY=VALUE lines); environment variables override it");
  flags.boolFlag("evaluation", &values.evaluation,
                 "evaluation mode (same as RERUDAD_MODE=evaluation)");
  flags.boolFlag("version", &values.version, "print the version and exit");
}

// Where a run that found no file looked, so that a refusal can say it.
std::string lookedFor(const config::Environment& env) {
  const std::string dir = config::DefaultDir(env);
  if (dir.empty()) return "no per-user config directory; pass --config";
  return "no config file: looked for " + dir + "/" + std::string(config::kConfigFileName) +
         " (pass --config or set RERUDAD_CONFIG)";
}

}  // namespace

// Finding no file is not an error: `file` then stays empty and the environment alone has to
// satisfy `Load`. A file that was found but can't be read or parsed ends the load, without falling
// back to the environment.
corvane::Result<LoadedConfig> loadConfig(const std::string& config_flag, bool evaluation,
                                         const config::Environment& env) {
  const std::string default_dir = config::DefaultDir(env);
  LoadedConfig loaded;
  loaded.path = config::FindFile(config_flag, env, default_dir);
  config::FileValues file;
  if (!loaded.path.empty()) {
    auto values = config::LoadFile(loaded.path, config::ReadWholeFile);
    if (!values) return corvane::fail(values.error());
    file = std::move(*values);
  }
  config::LoadInputs in;
  // `env` is the first layer, so a key set in both places takes the environment's value.
  in.lookup = config::LayeredLookup(env, file);
  in.evaluation = evaluation;
  in.default_dir = default_dir;
  auto c = config::Load(in);
  if (!c) return corvane::fail(c.error());
  loaded.config = std::move(*c);
  return loaded;
}

// Any mode other than evaluation gets JSON. Each call makes a sink with a mutex of its own, so two
// loggers made on the same stream would not wait for each other.
logging::Logger newLogger(std::string_view mode, std::ostream& err, const corvane::Clock& clock) {
  const auto format =
      mode == config::kModeEvaluation ? logging::Format::kText : logging::Format::kJson;
  return logging::Logger(format, std::make_shared<OstreamSink>(err), clock);
}

int runCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const config::Environment& env) {
  RunFlags values;
  FlagSet flags("run", err);
  addRunFlags(flags, values);
  // Any outcome but `kOk` ends here, before signals are captured or a file is read.
  if (flags.parse(args) != FlagSet::Outcome::kOk) return 2;
  const std::string& config_flag = values.config;
  const bool evaluation = values.evaluation;
  // Answered before the configuration is loaded, so `--version` works on a machine with none. A
  // bad flag beside it still gives 2, because parsing comes first.
  if (values.version) {
    out << "rerudad " << kVersion << "\n";
    return 0;
  }

  // Taken before anything else, so a stop asked for during start-up is kept, not lost to the
  // signal's default action.
  const StopOnSignal stop;
  auto loaded = loadConfig(config_flag, evaluation, env);
  if (!loaded) {
    // The mode is not known yet, so this line is JSON whatever was asked for.
    logging::Attrs fields = {{"error", loaded.error().message}};
    // The failed load returns only an error, not a path, so the search is repeated with the same
    // inputs. The extra field is added only when no file was found.
    if (config::FindFile(config_flag, env, config::DefaultDir(env)).empty()) {
      fields.push_back({"config_file", lookedFor(env)});
    }
    newLogger(config::kModeProduction, err, corvane::system_clock())
        .Error("rerudad cannot start", fields);
    return 2;
  }
  // A reference into `loaded`, which therefore has to stay alive and unmoved to the end of the
  // function.
  const config::RunConfig& cfg = loaded->config;
  const logging::Logger log = newLogger(cfg.Mode, err, corvane::system_clock());
  // Printed ahead of the first log line, since the banner tells the reader that requests are
  // logged below it.
  if (cfg.Evaluation()) {
    err << evaluationBanner(cfg.AllowedDestinations);
    err.flush();
  }
  // Logged before the listener opens, so the settings are on record even when the address can't be
  // bound. The endpoint goes through `RedactedEndpoint` and the tunnel key is left out; keep
  // credentials out of any field added here.
  log.Info("rerudad starting", {{"version", std::string(kVersion)},
                                {"mode", cfg.Mode},
                                {"host_kind", cfg.HostKind},
                                {"control_address", cfg.ControlAddress.Text()},
                                {"auth", cfg.AuthKind},
                                {"endpoint", config::RedactedEndpoint(cfg.TunnelURL)},
                                {"slot", cfg.Slot},
                                {"capabilities", cfg.Capabilities},
                                {"allowed_destinations", cfg.AllowedDestinations},
                                {"config_file", loaded->path},
                                {"state_dir", cfg.StateDir},
                                {"secrets_source", cfg.SecretsSource}});

  auto listener = listenControl(cfg.ControlAddress);
  if (!listener) {
    log.Error("the control API cannot listen",
              {{"address", cfg.ControlAddress.Text()}, {"error", listener.error().message}});
    return 1;
  }
  corvane::Result<void> served;
  // The listener is moved and gives up its socket, while `cfg` is copied because `serve` takes its
  // configuration by value.
  served = serve(stop.token(), log, std::move(*listener), cfg);
  if (!served) {
    log.Error("rerudad stopped", {{"error", served.error().message}});
    return 1;
  }
  return 0;
}

int runHelpCommand(std::ostream& out) {
  // Never parsed into: it only gives the flags somewhere to point while their defaults are
  // printed.
  RunFlags values;
  FlagSet flags("run", out);
  addRunFlags(flags, values);
  out << "Usage of run:\n";
  flags.printDefaults();
  out << runSettingsText();
  return 0;
}

}  // namespace rerudad::cmd
