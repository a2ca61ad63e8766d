#pragma once
// How settings are looked up. A lookup answers a key's value when the key is set (even to an
// empty text) and nothing when it is unset. The environment is a plain map so tests need no
// real environment; `ProcessEnvironment` copies the real one. Pure apart from that copy;
// the lookups hold references to their maps, which must outlive them.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/env_file.h"

namespace rerudad::config {

using Environment = std::map<std::string, std::string, std::less<>>;
using Lookup = std::function<std::optional<std::string>(std::string_view key)>;

Environment ProcessEnvironment();

// Answers from `env` alone.
Lookup environmentLookup(const Environment& env);

// A variable set in `env` wins, even when empty; only an unset one falls back to `file`.
Lookup LayeredLookup(const Environment& env, const FileValues& file);

}  // namespace rerudad::config
