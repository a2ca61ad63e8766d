/*
 * Sorts URLs by origin and path to decide which window or tab a page belongs in. page_target
 * builds on classify_dashboard_url, which tests the blank page, the start page and the backend's
 * origin, in that order, before it looks at the path. The path tests compare whole segments.
 * tab_frame_url stands apart: it decides nothing and carries query and fragment along.
 */
#include "corvane/shell/window/dashboard_url.h"

#include <string>
#include <vector>

#include "corvane/common/url.h"
#include "corvane/framework/embedded_origin.h"
#include "corvane/shell/core/backend_http.h"
#include "corvane/shell/core/dashboard_session.h"

namespace corvane::desktop {
namespace {

// The '/' after the base keeps siblings apart: "/docs/a" is below "/docs", "/docs-old" is not. The
// size test comes first so that path[base.size()] stays in range.
bool is_path_or_below(std::string_view path, std::string_view base) {
  if (path == base) return true;
  return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

bool any_path_or_below(std::string_view path, std::initializer_list<std::string_view> bases) {
  for (std::string_view base : bases) {
    if (is_path_or_below(path, base)) return true;
  }
  return false;
}

// Empty parts are kept, so the result has at least one element: "" gives {""} and "a//b" gives
// {"a", "", "b"}. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

std::string path_of(std::string_view url) {
  auto parsed = url::parse_url(url);
  return parsed ? parsed->path : std::string();
}

}  // namespace

std::string_view page_target_name(PageTarget target) {
  switch (target) {
    case PageTarget::Tab:
      return "Tab";
    case PageTarget::MainWindow:
      return "MainWindow";
    case PageTarget::DocsWindow:
      return "DocsWindow";
    case PageTarget::Popup:
      return "Popup";
    case PageTarget::Browser:
      return "Browser";
  }
  return "Browser";
}

bool is_start_page_url(std::string_view url) {
  if (!framework::is_embedded_url(url)) return false;
  const std::string path = path_of(url);
  return path.empty() || path == "/" || path == "/index.html";
}

bool is_tab_path(std::string_view url) {
  const std::string path = path_of(url);
  if (any_path_or_below(path, {"/docs", "/client-docs", "/api-reference"})) return true;
  std::string_view rest = path;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  const auto parts = split_path(rest);
  // "/api/apps/7/proxy/x" splits into api, apps, 7, proxy, x and passes. The size test guards the
  // indexes, and "/api/apps//proxy" fails on its empty id.
  return parts.size() >= 4 && parts[0] == "api" && parts[1] == "apps" && !parts[2].empty() &&
         parts[3] == "proxy";
}

std::uint8_t classify_dashboard_url(std::string_view url, std::uint16_t port) {
  if (url == "about:blank") return kBlankPage;
  if (is_start_page_url(url)) return kStartPage;
  if (!is_backend_origin(url, port)) return kOtherPage;
  const std::string path = path_of(url);
  // Must precede the list below, whose "/api" base would otherwise make this a documentation page.
  if (path == "/api/desktop/session/start") return kDashboardPage;
  if (any_path_or_below(
          path, {"/docs", "/client-docs", "/api-reference", "/_next", "/_mintlify", "/api"})) {
    return kDocsPage;
  }
  return kDashboardPage;
}

PageTarget page_target(std::string_view url, std::uint16_t port, bool tabs_ready) {
  switch (classify_dashboard_url(url, port)) {
    case kDashboardPage: {
      if (!tabs_ready) return PageTarget::MainWindow;
      const std::string owned = path_of(url);
      // The views in `s` point into `owned`, so the string has to stay alive in a local. One slash
      // is dropped at each end, so "/dashboards/7/render/" gives exactly three parts.
      std::string_view path = owned;
      if (path.starts_with('/')) path.remove_prefix(1);
      if (path.ends_with('/')) path.remove_suffix(1);
      const auto s = split_path(path);
      const bool render =
          s.size() == 3 && s[0] == "dashboards" && !s[1].empty() && s[2] == "render";
      // At least five parts, so pages below a mission's tab count too, while the render page must
      // match in full.
      const bool mission = s.size() >= 5 && s[0] == "missions" && s[1] == "list" && !s[2].empty() &&
                           s[3] == "tab" && !s[4].empty();
      return render || mission ? PageTarget::Tab : PageTarget::MainWindow;
    }
    case kDocsPage:
      // The docs class is wider than the tab paths: a "/_next" page goes to the docs window even
      // when tabs are ready.
      return tabs_ready && is_tab_path(url) ? PageTarget::Tab : PageTarget::DocsWindow;
    case kBlankPage:
    case kStartPage:
      return PageTarget::MainWindow;
    default:
      return PageTarget::Browser;
  }
}

std::string tab_frame_url(std::string_view url) {
  std::string target;
  if (auto parsed = url::parse_url(url)) {
    // The origin is dropped: path "/docs", query "a=1" and fragment "b" give "/docs?a=1#b". The
    // whole is then encoded, so its own '?', '&' and '#' stay inside src.
    target = parsed->path;
    if (parsed->query) target += "?" + *parsed->query;
    if (parsed->fragment) target += "#" + *parsed->fragment;
  } else {
    target = std::string(url);
  }
  return "/tab-frame?src=" + form_encode(target);
}

}  // namespace corvane::desktop
