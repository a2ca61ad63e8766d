#pragma once
// Managed settings: an organisation pins the computer to its own Corvane server through machine
// policy (platform/policy.h: a machine file over a per-user file, never environment
// variables). Two values: `OrgServerUrl` (the server's origin) and `RequireServer` (non-zero:
// the backend must be connected to a server). Read again at every backend start; nothing kept.
//
// Thread-safety: all functions may be called from any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/platform/policy.h"

namespace corvane::desktop {

struct ManagedSettings {
  std::optional<std::string> org_server_url;  // a normalised origin
  bool require_server = false;
  bool operator==(const ManagedSettings&) const = default;
};

using LineWriter = std::function<void(std::string_view line)>;
// Writes one line to the standard error stream.
void write_stderr_line(std::string_view line);

// Reads both values. An unreadable `OrgServerUrl` is reported on `err` ("managed settings: the
// machine policy OrgServerUrl could not be read; not applied"), one that is not an acceptable
// origin through `log`; both leave the URL empty. An unreadable `RequireServer` counts as
// required. Never fails.
ManagedSettings managed_settings(
    const LineWriter& log, const platform::PolicyFiles& files = platform::default_policy_files(),
    const LineWriter& err = write_stderr_line);

// An organisation server's origin: `https://host[:port]`, or `http://` to localhost, 127.0.0.1
// or [::1] only; no user name or password, path exactly "/", no query or fragment; the port
// kept only when it is not the scheme's default. White space at both ends is ignored. nullopt
// for anything else.
std::optional<std::string> normalize_server_origin(std::string_view text);

// "managed settings applied: server {}, connection {}" when there is an origin or a server is
// required; nullopt when neither.
std::optional<std::string> managed_settings_applied_line(const ManagedSettings& settings);

}  // namespace corvane::desktop
