#pragma once
// XDG desktop entries the shell writes for itself: the autostart entry
// ($XDG_CONFIG_HOME/autostart/IDENTIFIER.desktop) and the handler of its own URL scheme
// ($XDG_DATA_HOME/applications/IDENTIFIER-handler.desktop with MimeType
// x-scheme-handler/SCHEME). Files are replaced whole. Thread-safe; calls block briefly on the
// file system.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/common/error.h"

namespace corvane::framework::gtk {

// The Exec value for `argv` (program first): each argument quoted as the desktop-entry rules
// require, `%` doubled. `extra_codes` (such as "%u") are appended unquoted. Fails for an empty
// argv or an argument holding a line break or a NUL, which no Exec value can carry.
Result<std::string> desktop_exec_value(const std::vector<std::string>& argv,
                                       std::string_view extra_codes = "");

// $XDG_CONFIG_HOME/autostart/IDENTIFIER.desktop.
Result<std::filesystem::path> autostart_entry_path(std::string_view identifier);
// Writes (enabled) or removes (disabled) the autostart entry that runs `argv`.
Result<void> set_autostart_entry(const std::filesystem::path& path, std::string_view name,
                                 const std::vector<std::string>& argv, bool enabled);
// Whether the entry exists and is not switched off (Hidden=true or X-GNOME-Autostart-enabled=
// false). A missing entry is false; an unreadable one fails.
Result<bool> autostart_entry_enabled(const std::filesystem::path& path);

// Writes the handler entry of `scheme` for `executable` and returns its path. Fails for a scheme
// that is not a URL scheme name.
Result<std::filesystem::path> register_url_scheme_handler(std::string_view identifier,
                                                          std::string_view name,
                                                          std::string_view scheme,
                                                          const std::filesystem::path& executable);

}  // namespace corvane::framework::gtk
