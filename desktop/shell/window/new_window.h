#pragma once
// The main window's navigation and new-window handlers: pages of the backend and the embedded
// origin stay; dashboard pages become tabs or stay in the main window; documentation opens in
// the "docs" window; window.open with a blank page gets a popup "popup-{n}" the page can
// script; everything else goes to the default browser (http, https and mailto only). Main
// thread, inside the web view's callbacks.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "corvane/framework/webview_window.h"
#include "corvane/shell/core/shell_context.h"
#include "corvane/shell/window/external_url.h"
#include "corvane/shell/window/window_routing.h"

namespace corvane::desktop {

// "scheme://host", or "scheme:" for a URL without a host: what a navigation line may show.
std::string navigation_log_target(std::string_view url);

// True to let the main window's top frame go to `url`.
bool on_navigation_request(const WindowRouting& routing, const std::string& url);

// https, path ending "/authorize", and a "code_challenge" query parameter.
bool is_sign_in_request(std::string_view url);

framework::NewWindowResponse on_new_window_request(const WindowRouting& routing,
                                                   const std::string& url,
                                                   const framework::NewWindowFeatures& features,
                                                   const framework::NewWindowOpener& opener);

// The popup's title handler: the page's title, or "Corvane" when it is empty.
void follow_popup_title(const framework::WebviewWindow& window, const std::string& title);

}  // namespace corvane::desktop
