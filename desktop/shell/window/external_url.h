#pragma once
// Handing URLs to the user's default browser. Only http, https and mailto URLs ever leave the
// shell this way; anything else (file, javascript, custom schemes) is dropped without a word,
// so a page cannot make the desktop's opener run a local file or another program's handler.
// Thread-safe.

#include <functional>
#include <string_view>

#include "corvane/framework/app.h"
#include "corvane/shell/core/shell_context.h"

namespace corvane::desktop {

// Opens one URL; failures are the opener's business and are dropped.
using UrlOpenFn = std::function<void(std::string_view url)>;

// The desktop's opener (xdg-open with the URL as one argument word).
UrlOpenFn system_url_opener();

// The same opener, but a URL the desktop cannot open is not dropped: the failure is logged as
// "cannot open {url}: {reason}" and shown to the user in an error message dialog of `app`.
UrlOpenFn reporting_url_opener(const framework::App& app, LogFn log);

// True for a URL whose scheme is http, https or mailto.
bool is_browser_url(std::string_view url);

// `open(url)` for a browser URL; nothing otherwise.
void open_in_browser(std::string_view url, const UrlOpenFn& open);

}  // namespace corvane::desktop
