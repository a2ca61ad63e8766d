/*
 * Keeps one tray item, the tooltip and the tray title in step with the last reported server use,
 * and runs the pause request when the item is clicked. A status arrives on some thread, is posted
 * to the main thread, compared with the remembered one and then stored. A click reads that stored
 * status to know what to ask for. The mutex guards the record, and a separate atomic flag limits
 * requests to one at a time.
 */
#include "corvane/shell/window/server_use_tray.h"

#include <fmt/format.h>

#include "corvane/framework/context.h"
#include "corvane/framework/tray.h"
#include "corvane/shell/core/app_tasks.h"
#include "corvane/shell/window/tray_icon.h"

namespace corvane::desktop {

std::optional<std::string> pause_item_label(const ServerUseStatus& status) {
  if (!status.org_name) return std::nullopt;
  return fmt::format("{} {}'s use of this computer", status.paused ? "Resume" : "Pause",
                     *status.org_name);
}

// The in-use text wins even while paused; the paused text shows only when nothing is in use.
std::optional<std::string> server_use_tooltip(const ServerUseStatus& status) {
  if (status.in_use) return status.in_use;
  if (status.org_name && status.paused) return fmt::format("Paused for {}", *status.org_name);
  return std::nullopt;
}

void update_menu_bar_on_main(const framework::App& app, ServerUseStatus status, const LogFn& log) {
  if (!app.core()) return;
  auto posted = app.post_main(
      [app, status = std::move(status), log] { build_rerudad_pause_item(app, status, log); });
  if (!posted) log(fmt::format("menu bar not updated: {}", posted.error().message));
}

void build_rerudad_pause_item(const framework::App& app, const ServerUseStatus& status,
                              const LogFn& log) {
  auto tray = app.try_state<ServerUseTray>();
  if (!tray) return;
  // Written once the record's lock is given back: the log takes a lock of its own.
  std::optional<std::string> failure;
  {
    std::lock_guard lock(*tray->mu);
    ServerUseTray::Shown& shown = *tray->shown;
    // An unchanged status returns early, so repeated reports cause no menu or tray calls.
    if (status == shown.status) return;

    const auto label = pause_item_label(status);
    // Labels are compared rather than statuses, so a change of the in-use text alone leaves the
    // menu untouched.
    if (label != pause_item_label(shown.status)) {
      if (!label) {
        if (shown.item) (void)tray->menu.remove(*shown.item);
        shown.item.reset();
      } else if (shown.item) {
        (void)shown.item->set_text(*label);
      } else if (auto item =
                     framework::MenuEntry::item(app, "rerudad-pause", *label, true, std::nullopt);
                 !item) {
        failure = fmt::format("pause item not built: {}", item.error().message);
      } else {
        // Finds the place right after "open": with entries open, separator, quit the item goes to
        // index 1. Without an "open" entry it goes to the top.
        std::size_t at = 0;
        const auto entries = tray->menu.items();
        for (std::size_t i = 0; i < entries.size(); ++i) {
          if (entries[i].id() == "open") {
            at = i + 1;
            break;
          }
        }
        if (auto inserted = tray->menu.insert(*item, at); !inserted) {
          failure = fmt::format("pause item not shown: {}", inserted.error().message);
        } else {
          shown.item = *item;
        }
      }
    }

    if (auto icon = tray_by_id(app, kTrayId)) {
      const auto tooltip = server_use_tooltip(status);
      if (tooltip != server_use_tooltip(shown.status)) {
        (void)icon->set_tooltip(tooltip ? *tooltip : app.config().product_name);
      }
      if (status.in_use != shown.status.in_use) (void)icon->set_title(status.in_use);
    }
    // Stored last, because the comparisons above need the previous status.
    shown.status = status;
  }
  if (failure) log(*failure);
}

void spawn_rerudad_pause(const ShellContext& shell, PauseRequest run) {
  auto tray = shell.app.try_state<ServerUseTray>();
  if (!tray) return;
  ServerUseStatus copy;
  {
    std::lock_guard lock(*tray->mu);
    // Copied under the lock and used after it is released, so a slow request does not block the
    // main thread's updates.
    copy = tray->shown->status;
  }
  if (!copy.org_name) return;
  // exchange sets the flag and returns its old value in one step, so of two clicks at once just
  // one sees false and goes on.
  if (tray->pause_in_flight->exchange(true)) return;
  // The task shares ownership of the flag, so clearing it stays valid even if the tray record is
  // gone by then.
  auto spawned = app_tasks(shell.app)->spawn(
      "server use pause",
      [run = std::move(run), copy, in_flight = tray->pause_in_flight](std::stop_token) {
        // Asks for the opposite of the remembered state: not paused sends true, paused sends
        // false.
        run(!copy.paused, copy.org_name, copy.in_use);
        *in_flight = false;
      });
  // The task that would clear the flag did not start, so it is cleared here; otherwise later
  // clicks would be ignored.
  if (!spawned) *tray->pause_in_flight = false;  // a click while the program stops is dropped
}

}  // namespace corvane::desktop
