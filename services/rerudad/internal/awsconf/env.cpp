/*
 * Supplies a process-backed and a map-backed lookup, and GetenvOr, which gives the same empty text
 * for an unset variable, an empty one and an empty lookup.
 */
#include "awsconf/env.h"

#include "corvane/common/env.h"

namespace rerudad::awsconf {

Getenv ProcessGetenv() { return corvane::process_env; }

Getenv MapGetenv(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    if (auto it = vars.find(name); it != vars.end()) return it->second;
    return std::nullopt;
  };
}

std::string GetenvOr(const Getenv& env, std::string_view name) {
  if (!env) return {};
  return env(name).value_or(std::string());
}

}  // namespace rerudad::awsconf
