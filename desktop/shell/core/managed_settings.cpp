/*
 * Turns two machine policy values into one ManagedSettings and words the log line about it.
 * managed_settings reads each value by name, passes the server text through
 * normalize_server_origin and turns the number into a flag. The two fail in opposite directions: a
 * server that cannot be read or accepted is dropped, while an unreadable requirement counts as
 * set. The result can therefore require a server without naming one.
 */
#include "corvane/shell/core/managed_settings.h"

#include <cstdio>

#include <fmt/format.h>

#include "corvane/common/url.h"

namespace corvane::desktop {
namespace {

constexpr std::string_view kServerValue = "OrgServerUrl";
constexpr std::string_view kRequireValue = "RequireServer";

}  // namespace

void write_stderr_line(std::string_view line) {
  // A string_view need not end in a zero byte, so the precision bounds what is printed.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

std::optional<std::string> normalize_server_origin(std::string_view text) {
  auto url = url::parse_url(text);
  if (!url || !url->has_authority || url->host.empty()) return std::nullopt;
  const bool loopback =
      url->host == "localhost" || url->host == "127.0.0.1" || url->host == "[::1]";
  if (!(url->scheme == "https" || (url->scheme == "http" && loopback))) return std::nullopt;
  if (!url->username.empty() || !url->password.empty()) return std::nullopt;
  // Extra parts are refused, not cut off, so the caller gets a bare origin or nothing.
  if (url->path != "/" || url->query || url->fragment) return std::nullopt;
  if (url->port) return fmt::format("{}://{}:{}", url->scheme, url->host, *url->port);
  return fmt::format("{}://{}", url->scheme, url->host);
}

ManagedSettings managed_settings(const LineWriter& log, const platform::PolicyFiles& files,
                                 const LineWriter& err) {
  ManagedSettings settings;
  const auto server =
      platform::read_policy_value(files, kServerValue, platform::PolicyType::String);
  // The answer has three outcomes: unreadable, a value, or neither, which leaves the default
  // without a message.
  if (std::holds_alternative<platform::PolicyUnreadable>(server)) {
    // Calling an empty std::function throws, so both writers are tested before use.
    if (err)
      err(fmt::format("managed settings: the machine policy {} could not be read; not applied",
                      kServerValue));
  } else if (const auto* text = std::get_if<std::string>(&server)) {
    settings.org_server_url = normalize_server_origin(*text);
    if (!settings.org_server_url && log)
      log(fmt::format(
          "managed setting {} ignored: not an https:// origin (or http:// to this computer)",
          kServerValue));
  }

  const auto require =
      platform::read_policy_value(files, kRequireValue, platform::PolicyType::Number);
  if (std::holds_alternative<platform::PolicyUnreadable>(require)) {
    // A policy that demands a server must not be dropped because it was stored oddly.
    settings.require_server = true;
  } else if (const auto* number = std::get_if<std::uint32_t>(&require)) {
    // Any non-zero number counts, so 2 requires a server just as 1 does.
    settings.require_server = *number != 0;
  }
  return settings;
}

std::optional<std::string> managed_settings_applied_line(const ManagedSettings& settings) {
  if (!settings.org_server_url && !settings.require_server) return std::nullopt;
  return fmt::format("managed settings applied: server {}, connection {}",
                     settings.org_server_url.value_or("none"),
                     settings.require_server ? "required" : "not required");
}

}  // namespace corvane::desktop
