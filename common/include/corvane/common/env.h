#pragma once
// An environment lookup that callers inject (tests pass their own), and the one that reads the
// process environment. A variable that is set but empty answers "", an unset one nullopt.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the process environment; thread-safe as long as nothing calls setenv meanwhile.
std::optional<std::string> process_env(std::string_view name);

}  // namespace corvane
