#pragma once
// Where the configuration lives by default and which file is read. The per-user directory is
// $XDG_CONFIG_HOME (when absolute), else $HOME/.config, joined with "corvane-rerudad"; empty when
// neither is set. The file is the --config value, else RERUDAD_CONFIG (environment only,
// untrimmed), else rerudad.env in the default directory when it exists, else none (""). Pure
// apart from the existence check; thread-safe.

#include <functional>
#include <string>
#include <string_view>

#include "config/lookup.h"

namespace rerudad::config {

inline constexpr std::string_view kConfigFileName = "rerudad.env";

std::string DefaultDir(const Environment& env);

using FileExists = std::function<bool(const std::string& path)>;
bool regularFileExists(const std::string& path);

std::string FindFile(std::string_view flag_value, const Environment& env,
                     std::string_view default_dir, const FileExists& exists = regularFileExists);

}  // namespace rerudad::config
