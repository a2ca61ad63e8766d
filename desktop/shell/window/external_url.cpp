/*
 * Passes URLs to the platform's opener behind a scheme check. The check sits in open_in_browser;
 * the two openers hand on whatever they are given, so a URL has to go through open_in_browser to
 * be filtered.
 */
#include "corvane/shell/window/external_url.h"

#include <fmt/format.h>

#include "corvane/common/url.h"
#include "corvane/framework/dialog.h"
#include "corvane/platform/open_url.h"

namespace corvane::desktop {

UrlOpenFn system_url_opener() {
  return [](std::string_view url) { (void)platform::shell_open_url(url); };
}

UrlOpenFn reporting_url_opener(const framework::App& app, LogFn log) {
  // Captured by value, because the returned function outlives this call and its parameters.
  return [app, log](std::string_view url) {
    auto opened = platform::shell_open_url(url);
    if (opened) return;
    if (log) log(fmt::format("cannot open {}: {}", url, opened.error().message));
    auto dialogs = framework::dialogs(app);
    // Without a dialog service the log line above remains the only report.
    if (!dialogs) return;
    framework::MessageDialog dialog;
    dialog.kind = framework::MessageKind::Error;
    dialog.title = "Corvane";
    dialog.text =
        fmt::format("Corvane could not open {} in your browser: {}", url, opened.error().message);
    (void)dialogs->message(std::move(dialog), [](framework::MessageAnswer) {});
  };
}

bool is_browser_url(std::string_view url) {
  auto parsed = url::parse_url(url);
  if (!parsed) return false;
  return parsed->scheme == "http" || parsed->scheme == "https" || parsed->scheme == "mailto";
}

void open_in_browser(std::string_view url, const UrlOpenFn& open) {
  // `open` is tested first because calling an empty std::function throws.
  if (open && is_browser_url(url)) open(url);
}

}  // namespace corvane::desktop
