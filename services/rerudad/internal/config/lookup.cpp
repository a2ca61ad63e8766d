/*
 * Copies the process environment into a map and wraps maps in closures that look a key up on each
 * call, so a later change to a map shows in their answers.
 */
#include "config/lookup.h"

#include <unistd.h>

namespace rerudad::config {

Environment ProcessEnvironment() {
  Environment env;
  for (char** e = ::environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Splitting at the first "=" turns "A=b=c" into A and "b=c".
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    // emplace keeps the first of two entries with the same name.
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

Lookup environmentLookup(const Environment& env) {
  return [&env](std::string_view key) -> std::optional<std::string> {
    const auto it = env.find(key);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

Lookup LayeredLookup(const Environment& env, const FileValues& file) {
  return [&env, &file](std::string_view key) -> std::optional<std::string> {
    if (const auto it = env.find(key); it != env.end()) return it->second;
    if (const auto it = file.find(key); it != file.end()) return it->second;
    return std::nullopt;
  };
}

}  // namespace rerudad::config
