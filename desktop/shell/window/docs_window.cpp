/*
 * Shows a documentation URL in the one window labelled "docs". spawn_docs_window moves the URL
 * into a task, whose body looks the label up first and then either sends the existing window to
 * the URL or builds a new one.
 */
#include "corvane/shell/window/docs_window.h"

#include <fmt/format.h>

#include "corvane/shell/core/app_tasks.h"
#include "corvane/shell/window/app_menu.h"
#include "corvane/shell/window/page_permissions.h"

namespace corvane::desktop {

inline constexpr std::string_view kDocsLabel = "docs";

void follow_docs_title(const framework::WebviewWindow& window, const std::string& title) {
  (void)window.set_title(title.empty() ? "Corvane Docs" : title);
}

void docs_window_thread(const ShellContext& shell, const std::string& url) {
  if (auto existing = get_webview_window(shell.app, kDocsLabel)) {
    (void)existing->navigate(url);
    (void)existing->unminimize();
    (void)existing->show();
    (void)existing->set_focus();
    // Leaves before the builder, which would otherwise ask for a second window under the same
    // label. The results above are dropped, so one failed step does not stop the next.
    return;
  }
  framework::WebviewWindowBuilder builder(shell.app, std::string(kDocsLabel), url);
  builder.title("Corvane Docs")
      .inner_size(1200, 860)
      .min_inner_size(600, 400)
      .disable_drag_drop_handler()
      .on_document_title_changed(follow_docs_title)
      .on_permission_request(on_permission_request);
  auto window = builder.build();
  if (!window) {
    shell.log()(fmt::format("docs window not opened: {}", window.error().message));
    return;
  }
  // Needs the built window, so it comes after the failure check.
  remove_window_menu(*window, shell.log());
}

void spawn_docs_window(const ShellContext& shell, std::string url) {
  spawn_app_task(
      shell.app, "docs window",
      [shell, url = std::move(url)](std::stop_token) { docs_window_thread(shell, url); },
      shell.log());
}

}  // namespace corvane::desktop
