#pragma once
// The update dialog, the window "update" showing update.html: built hidden, sent a fresh
// DialogState ("corvane://update-dialog") whenever the update state changes, shown once the
// page reports its height (or after 1.5 s anyway), placed over the main window. Closing it
// during a restart notice cancels the notice; closing it over a ready update defers that
// update to quit.

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane/framework/types.h"
#include "corvane/platform/xdg_dirs.h"
#include "corvane/shell/updater/update_state.h"

namespace corvane::framework {
class App;
class WebviewWindow;
}  // namespace corvane::framework

namespace corvane::desktop {

// The members in the order the page documents them.
nlohmann::ordered_json build_update_dialog_view(const framework::App& app,
                                                const UpdaterState& state);
void emit_update_dialog(const framework::App& app, const UpdaterState& state);
void spawn_update_dialog(const framework::App& app, std::shared_ptr<UpdaterState> state,
                         bool by_user);
void build_update_window(const framework::App& app, std::shared_ptr<UpdaterState> state,
                         const std::string& page);
// Places the update window over the main one (or where a test launch asks).
void place_update_dialog(const framework::App& app, const UpdaterState& state,
                         const framework::WebviewWindow& window, double height);
void show_update_window(const UpdaterState& state, const framework::WebviewWindow& window);

// The dialog's forced appearance: only in a test launch (CORVANE_DESKTOP_PORT set), and only
// for CORVANE_DESKTOP_TEST_THEME exactly "light" or "dark"; nullopt leaves it to the system.
std::optional<framework::Theme> update_dialog_theme(const platform::EnvLookup& env);

// What the desktop notification says in place of a dialog that could not be built: the text for
// an available or a ready update, nullopt for other phases (and without an offer).
std::optional<std::string> update_notification_text(const std::optional<OfferedUpdate>& offer);

}  // namespace corvane::desktop
