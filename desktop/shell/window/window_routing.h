#pragma once
// What the main window's handlers route pages with: the shell, and how a page leaves for the
// browser, a sign-in or the documentation window.

#include <functional>
#include <string>

#include "corvane/shell/core/shell_context.h"
#include "corvane/shell/window/external_url.h"

namespace corvane::desktop {

struct WindowRouting {
  ShellContext shell;
  UrlOpenFn open_url = system_url_opener();
  // Follows a sign-in opened in the browser (the sign-in status poll); unset: just opens it.
  std::function<void(const std::string& url)> start_sign_in;
  // Opens documentation in "docs"; unset: spawn_docs_window.
  std::function<void(const std::string& url)> open_docs;
};

}  // namespace corvane::desktop
