/*
 * Picks the configuration directory and file from environment values passed in, treating an empty
 * variable like an unset one and returning "" when nothing applies.
 */
#include "config/default_dir.h"

#include <sys/stat.h>

namespace rerudad::config {

std::string DefaultDir(const Environment& env) {
  std::string base;
  if (const auto it = env.find("XDG_CONFIG_HOME"); it != env.end() && !it->second.empty()) {
    // A relative XDG_CONFIG_HOME is invalid by its own rules and would depend on the cwd.
    if (it->second.front() != '/') return "";
    base = it->second;
  } else if (const auto home = env.find("HOME"); home != env.end() && !home->second.empty()) {
    base = home->second + "/.config";
  } else {
    return "";
  }
  return base + "/corvane-rerudad";
}

bool regularFileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string FindFile(std::string_view flag_value, const Environment& env,
                     std::string_view default_dir, const FileExists& exists) {
  // A path from the flag or RERUDAD_CONFIG is returned without an existence check, so a missing
  // one is not silently replaced by the default.
  if (!flag_value.empty()) return std::string(flag_value);
  if (const auto it = env.find("RERUDAD_CONFIG"); it != env.end() && !it->second.empty()) {
    return it->second;
  }
  // With an empty directory the candidate would be /rerudad.env, at the file system's root.
  if (!default_dir.empty()) {
    const std::string candidate = std::string(default_dir) + "/" + std::string(kConfigFileName);
    if (exists(candidate)) return candidate;
  }
  return "";
}

}  // namespace rerudad::config
