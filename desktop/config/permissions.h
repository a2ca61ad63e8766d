#pragma once
// The permission manifest of the shell's own IPC commands: for each of the 29 commands an
// `allow-` and a `deny-` permission (the command name with underscores turned into hyphens),
// no default set and no other permissions. Immutable data; thread-safe.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::config {

// The shell's own commands, in identifier order.
inline constexpr std::array<std::string_view, 29> kOwnCommands = {
    "agents_busy",
    "cancel_auto_install",
    "close_update_dialog",
    "computer_use_app_info",
    "computer_use_approve_app",
    "computer_use_choose_apps",
    "computer_use_permissions",
    "computer_use_runtime",
    "computer_use_save",
    "desktop_tabs_ready",
    "download_update",
    "fit_update_dialog",
    "install_update_on_quit",
    "report_desktop_activity",
    "restart_backend",
    "restart_to_update",
    "restart_to_update_when_idle",
    "server_access_grant",
    "set_auto_update",
    "show_update_dialog",
    "skip_update_version",
    "stop_other_copy",
    "test_log",
    "update_dialog_state",
    "update_now",
    "update_status",
    "voice_snapshot_main_window",
    "voice_tray_update",
    "zoom_in_shortcut",
};

// The framework's reserved name for the application's own manifest.
inline constexpr std::string_view kAppManifestName = "__app-acl__";

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;  // commands allowed
  std::vector<std::string> deny;   // commands denied
};

struct Manifest {
  bool has_default_set = false;
  std::vector<Permission> permissions;  // the allow- ones in identifier order, then the deny- ones
};

// "allow-update-now" for ("allow-", "update_now").
std::string permission_identifier(std::string_view prefix, std::string_view command);

// The shell's own manifest (58 permissions, no default set).
const Manifest& app_manifest();

// The permission of the shell's manifest with this identifier, or nullptr.
const Permission* find_app_permission(std::string_view identifier);

}  // namespace corvane::config
