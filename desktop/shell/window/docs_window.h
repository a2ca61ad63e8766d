#pragma once
// The documentation window "docs": documentation pages that must not replace the dashboard
// open there. At most one exists; a new request reuses it. Each request runs on a short-lived
// thread of its own.

#include <string>

#include "corvane/framework/webview_window.h"
#include "corvane/shell/core/shell_context.h"

namespace corvane::desktop {

// Opens or reuses "docs" on a detached thread.
void spawn_docs_window(const ShellContext& shell, std::string url);

// The thread's body: navigates and raises an existing "docs", or builds it (1200 × 860, minimum
// 600 × 400, title "Corvane Docs" then the page's, the shell's permission handler) without a
// menu bar; logs "docs window not opened: {}" when building fails.
void docs_window_thread(const ShellContext& shell, const std::string& url);

// The window's title handler: the page's title, or "Corvane Docs" when it is empty.
void follow_docs_title(const framework::WebviewWindow& window, const std::string& title);

}  // namespace corvane::desktop
