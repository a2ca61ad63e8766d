#pragma once
// The tray's server-use pause item and tooltip. The server link's threads report the backend's
// view (`ServerUseStatus`) through `update_menu_bar_on_main`; the item "Pause/Resume {org}'s use
// of this computer" sits right below "Open Corvane" while an organisation is linked. Tray and
// menu changes happen on the main thread; the record's lock guards the remembered status and
// item, and only menu and tray calls (made directly on the main thread) happen under it.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvane/framework/app.h"
#include "corvane/framework/menu.h"
#include "corvane/shell/core/shell_context.h"
#include "corvane/shell/server_link/server_use.h"

namespace corvane::desktop {

struct ServerUseTray {
  framework::Menu menu;
  struct Shown {
    ServerUseStatus status;
    std::optional<framework::MenuEntry> item;
  };
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<Shown> shown = std::make_shared<Shown>();
  // True while a pause request runs.
  std::shared_ptr<std::atomic<bool>> pause_in_flight = std::make_shared<std::atomic<bool>>(false);
};

// "Pause Acme's use of this computer" / "Resume ..."; nullopt without an organisation.
std::optional<std::string> pause_item_label(const ServerUseStatus& status);
// in_use, else "Paused for {org}" when paused, else nullopt.
std::optional<std::string> server_use_tooltip(const ServerUseStatus& status);

// From any thread: posts `build_rerudad_pause_item` to `app`'s main thread; logs "menu bar not
// updated: {}" when posting fails; drops the status while `app` is an empty handle (before the
// application is built).
void update_menu_bar_on_main(const framework::App& app, ServerUseStatus status, const LogFn& log);
// Main thread: brings the item, the tooltip and the title in line with `status`.
void build_rerudad_pause_item(const framework::App& app, const ServerUseStatus& status,
                              const LogFn& log);
// The pause request a click runs: the state to ask for, then the organisation and in-use text
// to show once it is answered. The server link supplies it (`rerudad_pause_request`).
using PauseRequest = std::function<void(bool paused, std::optional<std::string> org_name,
                                        std::optional<std::string> in_use)>;
// The pause item's click on `shell.app`'s tray: one request at a time, for the remembered
// organisation; `run` (not empty) runs on a new thread.
void spawn_rerudad_pause(const ShellContext& shell, PauseRequest run);

}  // namespace corvane::desktop
