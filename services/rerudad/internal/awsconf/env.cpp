#include "awsconf/env.h"

#include <cstdlib>

namespace rerudad::awsconf {

Getenv ProcessGetenv() {
  return [](std::string_view name) -> std::optional<std::string> {
    const std::string key(name);
    if (const char* v = std::getenv(key.c_str())) return std::string(v);
    return std::nullopt;
  };
}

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
