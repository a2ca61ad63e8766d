/*
 * Checks and shapes the text that passes through the Computer Use commands, working on its
 * arguments alone. A caller's URL is first reduced to a path without trailing slashes, the form
 * that the page rule and comparisons with the settings path expect. App records are turned into
 * JSON in one place, so the settings body and a single approval carry the same keys.
 */
#include "corvane/shell/computer_use/computer_use_rules.h"

#include "corvane/common/url.h"
#include "corvane/shell/server_link/dashboard_caller.h"

namespace corvane::desktop {
namespace {

std::string_view without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// Spelled out as ASCII ranges because std::isalnum depends on the locale and is undefined for
// negative char values.
bool bundle_part_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

nlohmann::json to_json(const ApprovedApp& app) {
  return {{"bundle_id", app.bundle_id}, {"name", app.name}};
}

nlohmann::json to_json(const std::vector<ApprovedApp>& apps) {
  // Set to an array explicitly: a default json value is null, so an empty list would otherwise be
  // written as null instead of [].
  nlohmann::json out = nlohmann::json::array();
  for (const ApprovedApp& app : apps) out.push_back(to_json(app));
  return out;
}

bool computer_use_page_allowed(std::string_view path) {
  // Compared before leading slashes are dropped, so the settings path needs exactly one, while a
  // chat path may have several or none.
  if (path == kSettingsPagePath) return true;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string_view> parts;
  // Empty parts are kept: "chat//thread/7" gives four parts with an empty second one and is
  // refused, and "chat/a/thread/7/x" is refused for having five.
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts.size() == 4 && parts[0] == "chat" && !parts[1].empty() && parts[2] == "thread" &&
         !parts[3].empty();
}

Result<std::string> caller_page_path(const std::optional<std::string>& url) {
  if (!url) return fail(std::string(kCannotVerifyWindowText));
  auto parsed = url::parse_url(*url);
  if (!parsed) return fail(std::string(kCannotVerifyWindowText));
  return std::string(without_trailing_slashes(parsed->path));
}

bool valid_bundle_identifier(std::string_view id) {
  if (id.empty() || id.size() > 255 || id.find('.') == std::string_view::npos) return false;
  // Counts the characters since the last dot: "a..b" fails at its second dot, "a." at the final
  // test.
  std::size_t part = 0;
  for (char c : id) {
    if (c == '.') {
      if (part == 0) return false;
      part = 0;
    } else if (bundle_part_char(c)) {
      ++part;
    } else {
      return false;
    }
  }
  return part > 0;
}

std::optional<std::filesystem::path> find_app_bundle(const std::filesystem::path& executable) {
  const std::vector<std::filesystem::path> exe_parts(executable.begin(), executable.end());
  // Climbs from the executable towards the root. For /opt/X.app/Contents/MacOS/x it reaches
  // /opt/X.app, whose parts plus "Contents" equal the first four parts of the executable's path,
  // so that folder is the answer.
  for (std::filesystem::path candidate = executable;; candidate = candidate.parent_path()) {
    const std::string name = candidate.filename().string();
    if (!name.empty() && name != "..") {
      const std::size_t dot = name.rfind('.');
      // A dot in first place does not count, so a folder named just ".app" is no bundle.
      if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "app") {
        std::vector<std::filesystem::path> want(candidate.begin(), candidate.end());
        want.emplace_back("Contents");
        if (exe_parts.size() >= want.size() &&
            std::equal(want.begin(), want.end(), exe_parts.begin())) {
          return candidate;
        }
      }
    }
    // The root is its own parent, so without this test the climb would never end.
    if (!candidate.has_relative_path() || candidate.parent_path() == candidate) break;
  }
  return std::nullopt;
}

Result<std::string> computer_use_settings_body(
    bool enabled, const std::optional<std::vector<ApprovedApp>>& apps) {
  if (enabled && (!apps || apps->empty())) return fail("Choose apps first. No approval was saved.");
  nlohmann::json body = {{"apps", enabled ? to_json(*apps) : nlohmann::json::array()},
                         {"enabled", enabled}};
  try {
    return body.dump();
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8 cannot be written as JSON.
    return fail("Cannot prepare the Computer Use settings.");
  }
}

}  // namespace corvane::desktop
