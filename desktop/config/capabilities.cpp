/*
 * Holds the fixed grants of permissions to windows and page origins and turns them into
 * per-command rows. resolve_capabilities walks the capabilities in identifier order, asks
 * command_for_permission for the command behind each permission, and appends one entry per context
 * to that command's row. The framework's permissions come from a small fixed map, the shell's own
 * from the manifest through find_app_permission. A permission without a command ends the
 * resolution with an error, so a partial table is never returned.
 */
#include "corvane/config/capabilities.h"

#include <algorithm>

#include "corvane/config/permissions.h"

namespace corvane::config {
namespace {

const char* const kDashboard = "http://127.0.0.1:*";

}  // namespace

const std::vector<Capability>& builtin_capabilities() {
  static const std::vector<Capability> caps = [] {
    std::vector<Capability> c = {
        {"computer-use-pages",
         {"main"},
         false,
         {"http://127.0.0.1:*/config/advanced-settings*", "http://127.0.0.1:*/chat/*/thread/*"},
         {"allow-computer-use-app-info", "allow-computer-use-approve-app",
          "allow-computer-use-choose-apps", "allow-computer-use-permissions",
          "allow-computer-use-runtime", "allow-computer-use-save"}},
        {"main-dashboard",
         {"main"},
         true,
         {kDashboard},
         {"allow-agents-busy", "allow-desktop-tabs-ready", "allow-report-desktop-activity",
          "allow-restart-backend", "allow-restart-to-update", "allow-restart-to-update-when-idle",
          "allow-show-update-dialog", "allow-test-log", "allow-update-now", "allow-update-status",
          "allow-voice-snapshot-main-window", "allow-voice-tray-update", "core:event:allow-listen",
          "core:event:allow-unlisten", "core:window:allow-internal-toggle-maximize",
          "core:window:allow-start-dragging"}},
        {"main-start-page",
         {"main"},
         true,
         {},
         {"allow-restart-backend", "allow-stop-other-copy",
          "core:window:allow-internal-toggle-maximize", "core:window:allow-start-dragging"}},
        {"server-connection-page",
         {"main"},
         false,
         {"http://127.0.0.1:*/config/server-connection*"},
         {"allow-server-access-grant"}},
        {"update-window",
         {"update"},
         true,
         {},
         {"allow-agents-busy", "allow-cancel-auto-install", "allow-close-update-dialog",
          "allow-download-update", "allow-fit-update-dialog", "allow-install-update-on-quit",
          "allow-restart-to-update", "allow-restart-to-update-when-idle", "allow-set-auto-update",
          "allow-show-update-dialog", "allow-skip-update-version", "allow-update-dialog-state",
          "core:event:allow-listen", "core:event:allow-unlisten"}},
        {"zoom-shortcut",
         {"docs", "main", "popup-*"},
         true,
         {kDashboard, "http://localhost:*"},
         {"allow-zoom-in-shortcut"}},
    };
    // The literal above is already in this order; sorting keeps the ordering rule when an entry is
    // added elsewhere in the list.
    std::sort(c.begin(), c.end(),
              [](const Capability& a, const Capability& b) { return a.identifier < b.identifier; });
    return c;
  }();
  return caps;
}

std::optional<std::string> command_for_permission(const std::string& permission) {
  static const std::map<std::string, std::string> framework = {
      {"core:event:allow-listen", "plugin:event|listen"},
      {"core:event:allow-unlisten", "plugin:event|unlisten"},
      {"core:window:allow-internal-toggle-maximize", "plugin:window|internal_toggle_maximize"},
      {"core:window:allow-start-dragging", "plugin:window|start_dragging"},
  };
  if (auto it = framework.find(permission); it != framework.end()) return it->second;
  const Permission* p = find_app_permission(permission);
  // A deny- permission is found in the manifest but has an empty allow list, so "deny-update-now"
  // ends here just like an unknown name. front() below relies on there being exactly one command.
  if (!p || p->allow.size() != 1) return std::nullopt;
  return p->allow.front();
}

Result<ResolvedTable> resolve_capabilities(const std::vector<Capability>& caps) {
  std::vector<const Capability*> ordered;
  for (const auto& c : caps) ordered.push_back(&c);
  // Sorts pointers, which leaves the caller's vector untouched; capabilities with equal
  // identifiers keep their input order.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Capability* a, const Capability* b) {
    return a->identifier < b->identifier;
  });
  ResolvedTable table;
  for (const Capability* cap : ordered) {
    for (const std::string& perm : cap->permissions) {
      auto command = command_for_permission(perm);
      if (!command) {
        return fail("capability " + cap->identifier + " names unknown permission " + perm);
      }
      // Creates the row on first use and extends it afterwards without merging equal entries:
      // restart_backend gets Local and Remote from main-dashboard, then a second Local from
      // main-start-page.
      auto& row = table[*command];
      if (cap->local) row.push_back({cap->windows, true, {}});
      for (const std::string& url : cap->remote_urls) row.push_back({cap->windows, false, url});
    }
  }
  return table;
}

}  // namespace corvane::config
