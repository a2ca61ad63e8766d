/*
 * Turns Tab menu and Close Window clicks into either an event for the dashboard page or a hide or
 * close of the focused window. The choice rests on which window has the focus and on whether the
 * page has reported its tabs ready. Commands to the page first show the main window, while a
 * request to open a URL as a tab only sends its event. A failed send is logged and not retried.
 */
#include "corvane/shell/window/tab_commands.h"

#include <fmt/format.h>

#include <charconv>

#include "corvane/framework/webview_window.h"
#include "corvane/shell/window/page_permissions.h"
#include "corvane/shell/window/window_setup.h"

namespace corvane::desktop {

namespace {

// An unsigned 8-bit decimal with one optional leading "+".
std::optional<unsigned> parse_tab_index(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  // Parsing stops at the first character that is not a digit, so the end check is what refuses
  // "3x". "+3" gives 3, while "++3", "-1" and "256" give nothing.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 255) return std::nullopt;
  return value;
}

std::optional<framework::WebviewWindow> focused_window(const framework::App& app) {
  for (const auto& window : webview_windows(app)) {
    // A window whose focus cannot be queried counts as unfocused, and the search goes on.
    auto focused = window.is_focused();
    if (focused && *focused) return window;
  }
  return std::nullopt;
}

void close_action(const std::optional<framework::WebviewWindow>& focused) {
  if (!focused) return;
  if (focused->label() == kMainWindowLabel) {
    (void)focused->hide();
  } else {
    (void)focused->close();
  }
}

}  // namespace

std::optional<std::string> tab_command_for(std::string_view id) {
  static constexpr std::pair<std::string_view, std::string_view> kFixed[] = {
      {"tab-new", "new"},         {"tab-close", "close"}, {"tab-reopen", "reopen"},
      {"tab-next", "next"},       {"tab-prev", "prev"},   {"tab-back", "back"},
      {"tab-forward", "forward"}, {"tab-last", "last"},
  };
  for (const auto& [menu_id, command] : kFixed) {
    if (id == menu_id) return std::string(command);
  }
  constexpr std::string_view kIndex = "tab-index-";
  if (!id.starts_with(kIndex)) return std::nullopt;
  auto n = parse_tab_index(id.substr(kIndex.size()));
  // "tab-index-8" becomes "index:8" and "tab-index-9" names nothing; the last tab has its own id,
  // "tab-last".
  if (!n || *n < 1 || *n > 8) return std::nullopt;
  return fmt::format("index:{}", *n);
}

void forward_tab_command(const ShellContext& shell, std::string_view id) {
  const framework::App& app = shell.app;
  const auto focused = focused_window(app);
  // With no window focused, a command is still taken as meant for the dashboard.
  const bool main_or_none = !focused || focused->label() == kMainWindowLabel;
  const bool tabs = shell.windows->dashboard_tabs_enabled.load(std::memory_order_acquire);

  std::optional<std::string> command;
  if (id == "close-window") {
    close_action(focused);
    return;
  }
  if (id == "tab-close") {
    // When the tabs are not ready or another window has the focus, closing a tab means closing
    // that window; with no focused window nothing happens.
    if (!(tabs && main_or_none)) {
      close_action(focused);
      return;
    }
    command = "close";
  } else {
    if (!tabs) return;
    command = tab_command_for(id);
    if (!command) return;
  }
  // Reached only with a command in hand, so an unknown id or a page without tabs does not bring up
  // the window.
  show_main_window(shell);
  if (auto sent = app.emit_to(kMainWindowLabel, kTabCommandEvent, {{"command", *command}}); !sent) {
    shell.log()(fmt::format("tab command not sent: {}", sent.error().message));
  }
}

void open_request_as_tab(const framework::App& app, const std::string& url, const LogFn& log) {
  log(fmt::format("new-window request opened as a tab: {}", url));
  if (auto sent = app.emit_to(kMainWindowLabel, kOpenTabEvent, {{"url", url}}); !sent) {
    log(fmt::format("open-tab event not sent: {}", sent.error().message));
  }
}

}  // namespace corvane::desktop
