#pragma once
// How the AWS (and other cloud) code reads its environment: a lookup that answers a variable's
// value when it is set, even to an empty text, and nothing when it is unset. Tests pass a map;
// the service passes `ProcessGetenv`. Thread-safe as long as the lookup is.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace rerudad::awsconf {

using Getenv = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the real process environment at each call.
Getenv ProcessGetenv();

// Answers from a copy of `vars` alone.
Getenv MapGetenv(std::map<std::string, std::string, std::less<>> vars);

// The variable's value, or empty when unset.
std::string GetenvOr(const Getenv& env, std::string_view name);

}  // namespace rerudad::awsconf
