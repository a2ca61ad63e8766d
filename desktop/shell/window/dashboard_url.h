#pragma once
// Where a URL shown or requested by the main window belongs: the classes of
// `classify_dashboard_url` (0 dashboard page, 1 documentation or API page on the backend, 2 the
// blank page, 3 the start page, 4 anything else) and the page targets built on them, whose query
// and fragment never count; and the dashboard's tab frame for a page that becomes a tab. Pure;
// thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::desktop {

enum class PageTarget { Tab, MainWindow, DocsWindow, Popup, Browser };
// "Tab", "MainWindow", "DocsWindow", "Popup", "Browser".
std::string_view page_target_name(PageTarget target);

inline constexpr std::uint8_t kDashboardPage = 0;
inline constexpr std::uint8_t kDocsPage = 1;
inline constexpr std::uint8_t kBlankPage = 2;
inline constexpr std::uint8_t kStartPage = 3;
inline constexpr std::uint8_t kOtherPage = 4;

std::uint8_t classify_dashboard_url(std::string_view url, std::uint16_t port);

// On the embedded-page origin with the path "", "/" or "/index.html".
bool is_start_page_url(std::string_view url);

// "/docs", "/client-docs", "/api-reference" and below, or api/apps/<id>/proxy and below.
bool is_tab_path(std::string_view url);

// Where a page the main window loads belongs; never Popup.
PageTarget page_target(std::string_view url, std::uint16_t port, bool tabs_ready);

// "/tab-frame?src=" + the URL's path, query and fragment, form-encoded.
std::string tab_frame_url(std::string_view url);

}  // namespace corvane::desktop
