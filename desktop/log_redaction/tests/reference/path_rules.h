#pragma once
// What becomes of a file-system path found in a log line: `keep_path_as_is` names the paths shown
// unchanged (system and installed code, state files, project files, media types, home shorthand,
// already withheld text); `rewrite_withheld_path` gives the replacement (the path up to its first
// data root, and the kept components after it, then "[path withheld]"), or nothing when the path
// stays. Pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::log_redaction::reference {

bool keep_path_as_is(std::string_view path);
std::optional<std::string> rewrite_withheld_path(std::string_view path);
bool is_data_root_or_placeholder(std::string_view component);
std::string keep_through_components(std::string_view path, size_t separator, int n);
bool is_data_root(std::string_view component);

}  // namespace corvane::log_redaction::reference
