#pragma once
// The rules every Computer Use command shares: which dashboard pages may ask, the calling page's
// path, what a bundle identifier may look like, the app record and the settings body sent to
// the backend. Pure; thread-safe.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/common/error.h"

namespace corvane::desktop {

inline constexpr std::string_view kComputerUseRefusal =
    "Only this launch's Corvane dashboard can manage Computer Use.";
inline constexpr std::string_view kSettingsPagePath = "/config/advanced-settings";

// One app as the owner picked it; written as {"bundle_id": ..., "name": ...}.
struct ApprovedApp {
  std::string bundle_id;
  std::string name;
  bool operator==(const ApprovedApp&) const = default;
};
nlohmann::json to_json(const ApprovedApp& app);
nlohmann::json to_json(const std::vector<ApprovedApp>& apps);

// Takes a path whose trailing "/" are already removed: the settings page exactly, or
// /chat/{id}/thread/{id} with both ids non-empty (leading "/" ignored).
bool computer_use_page_allowed(std::string_view path);

// The path of `url` without query, fragment and trailing "/" ("/" alone gives ""); fails with
// "Cannot verify the Corvane window." when the URL is missing or does not parse.
Result<std::string> caller_page_path(const std::optional<std::string>& url);

// 1 to 255 bytes, at least one ".", every dot-separated part non-empty ASCII letters, digits
// and "-".
bool valid_bundle_identifier(std::string_view id);

// The nearest ancestor of `executable` (itself included) named *.app, under which the
// executable lies inside "Contents"; looks only at the path, never at the disk.
std::optional<std::filesystem::path> find_app_bundle(const std::filesystem::path& executable);

// {"apps":[...],"enabled":...}, compact. Enabling needs at least one app ("Choose apps first. No
// approval was saved."); disabling always sends an empty list.
Result<std::string> computer_use_settings_body(bool enabled,
                                               const std::optional<std::vector<ApprovedApp>>& apps);

}  // namespace corvane::desktop
