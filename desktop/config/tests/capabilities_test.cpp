/*
 * Pins down the complete table that the built-in capabilities resolve to, and the failure for
 * permissions that name no command. describe flattens each row into short strings, so that a
 * mismatch prints readably and the order of entries is compared along with their content.
 */
#include "corvane/config/capabilities.h"

#include <gtest/gtest.h>

namespace corvane::config {
namespace {

// "main/L" is a Local entry for window main; "main/R http://..." a Remote one.
std::vector<std::string> describe(const std::vector<ResolvedEntry>& row) {
  std::vector<std::string> out;
  for (const auto& e : row) {
    std::string w;
    for (const auto& p : e.windows) w += (w.empty() ? "" : ",") + p;
    out.push_back(w + (e.local ? "/L" : "/R " + e.remote_url));
  }
  return out;
}

TEST(Capabilities, ResolvedTableMatchesTheGrants) {
  auto table = resolve_capabilities(builtin_capabilities());
  ASSERT_TRUE(table) << table.error().message;
  const std::string d = "main/R http://127.0.0.1:*";
  const std::vector<std::string> cu = {"main/R http://127.0.0.1:*/config/advanced-settings*",
                                       "main/R http://127.0.0.1:*/chat/*/thread/*"};
  // The order follows the resolution: main-dashboard sorts before update-window, and within one
  // capability Local comes before Remote.
  const std::vector<std::string> dash_and_update = {"main/L", d, "update/L"};
  const std::vector<std::string> dash = {"main/L", d};
  const std::vector<std::string> update = {"update/L"};
  // Rows that end in a second "main/L" are granted by both main-dashboard and main-start-page; the
  // repeated entry is expected, not merged away.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"agents_busy", dash_and_update},
      {"cancel_auto_install", update},
      {"close_update_dialog", update},
      {"computer_use_app_info", cu},
      {"computer_use_approve_app", cu},
      {"computer_use_choose_apps", cu},
      {"computer_use_permissions", cu},
      {"computer_use_runtime", cu},
      {"computer_use_save", cu},
      {"desktop_tabs_ready", dash},
      {"download_update", update},
      {"fit_update_dialog", update},
      {"install_update_on_quit", update},
      {"plugin:event|listen", dash_and_update},
      {"plugin:event|unlisten", dash_and_update},
      {"plugin:window|internal_toggle_maximize", {"main/L", d, "main/L"}},
      {"plugin:window|start_dragging", {"main/L", d, "main/L"}},
      {"report_desktop_activity", dash},
      {"restart_backend", {"main/L", d, "main/L"}},
      {"restart_to_update", dash_and_update},
      {"restart_to_update_when_idle", dash_and_update},
      {"server_access_grant", {"main/R http://127.0.0.1:*/config/server-connection*"}},
      {"set_auto_update", update},
      {"show_update_dialog", dash_and_update},
      {"skip_update_version", update},
      {"stop_other_copy", {"main/L"}},
      {"test_log", dash},
      {"update_dialog_state", update},
      {"update_now", dash},
      {"update_status", dash},
      {"voice_snapshot_main_window", dash},
      {"voice_tray_update", dash},
      {"zoom_in_shortcut",
       {"docs,main,popup-*/L", "docs,main,popup-*/R http://127.0.0.1:*",
        "docs,main,popup-*/R http://localhost:*"}},
  };
  // These are the 29 commands of the shell plus four of the framework. Together with the loop
  // below, which looks up each expected command, the equal count rules out extra rows.
  ASSERT_EQ(table->size(), 33u);
  for (const auto& [command, entries] : expected) {
    ASSERT_TRUE(table->contains(command)) << command;
    EXPECT_EQ(describe(table->at(command)), entries) << command;
  }
}

TEST(Capabilities, UnknownPermissionFailsTheBuild) {
  // auto makes a copy here, so the permission added below does not reach the shared built-in list.
  auto caps = builtin_capabilities();
  caps[0].permissions.push_back("allow-launch-missiles");
  auto table = resolve_capabilities(caps);
  ASSERT_FALSE(table);
  EXPECT_NE(table.error().message.find("allow-launch-missiles"), std::string::npos);
  // The deny- permission exists in the manifest but allows nothing; the other three are neither in
  // the manifest nor among the framework permissions that are mapped.
  for (const char* other :
       {"default", "deny-update-now", "core:window:allow-close", "core:event:default"}) {
    EXPECT_FALSE(command_for_permission(other).has_value()) << other;
  }
}

}  // namespace
}  // namespace corvane::config
