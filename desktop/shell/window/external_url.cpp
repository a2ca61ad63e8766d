#include "corvane/shell/window/external_url.h"

#include "corvane/common/url.h"
#include "corvane/platform/open_url.h"

namespace corvane::desktop {

UrlOpenFn system_url_opener() {
  return [](std::string_view url) { (void)platform::shell_open_url(url); };
}

bool is_browser_url(std::string_view url) {
  auto parsed = url::parse_url(url);
  if (!parsed) return false;
  return parsed->scheme == "http" || parsed->scheme == "https" || parsed->scheme == "mailto";
}

void open_in_browser(std::string_view url, const UrlOpenFn& open) {
  if (open && is_browser_url(url)) open(url);
}

}  // namespace corvane::desktop
