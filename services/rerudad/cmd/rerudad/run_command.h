#pragma once
// The command `run`: parse its flags, load and check the configuration, make the process
// logger, log the start line, open the control listener and hand everything to `serve`.
// Exit codes: 0 clean stop (or --version), 1 listener or control server failure, 2 bad flags
// or a refused configuration. Runs on the main thread.

#include <ostream>
#include <string>
#include <vector>

#include "config/lookup.h"
#include "config/run_config.h"
#include "corvane/common/clock.h"
#include "corvane/common/error.h"
#include "logging/logger.h"

namespace rerudad::cmd {

int runCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               const config::Environment& env);

// `rerudad help run`: the run flags, then the settings run reads, each with a line of what it
// is, on `out`. Exit code 0.
int runHelpCommand(std::ostream& out);

struct LoadedConfig {
  std::string path;  // the file used, "" when none
  config::RunConfig config;
};
// Chooses and reads the file, then loads the configuration from `env` layered over it. The error
// is the file's or the configuration's refusal.
corvane::Result<LoadedConfig> loadConfig(const std::string& config_flag, bool evaluation,
                                         const config::Environment& env);

// The process logger: text lines in evaluation mode, JSON lines otherwise, on `err`.
logging::Logger newLogger(std::string_view mode, std::ostream& err, const corvane::Clock& clock);

}  // namespace rerudad::cmd
