#pragma once
// The six capabilities that grant the shell's and the framework's permissions to windows and
// page origins, and their resolution into the per-command table that IPC admission reads.
// Immutable data; thread-safe.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane/common/error.h"

namespace corvane::config {

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;      // window-label globs ("popup-*")
  bool local = false;                    // embedded pages may use it
  std::vector<std::string> remote_urls;  // URL patterns ("http://127.0.0.1:*/config/x*")
  std::vector<std::string> permissions;  // "allow-update-now", "core:event:allow-listen"
};

// One resolved entry: who may call a command. `remote_url` is empty for a Local entry.
struct ResolvedEntry {
  std::vector<std::string> windows;
  bool local = false;
  std::string remote_url;
};

// Command name ("update_now", "plugin:event|listen") → entries, in build order.
using ResolvedTable = std::map<std::string, std::vector<ResolvedEntry>>;

// The six capabilities, ordered by identifier.
const std::vector<Capability>& builtin_capabilities();

// The command a permission identifier allows: the shell's own "allow-x-y" → "x_y"; the
// framework's four granted permissions → "plugin:<module>|<command>". nullopt for any other
// identifier (a capability naming one is a build error).
std::optional<std::string> command_for_permission(const std::string& permission);

// Resolves capabilities in identifier order: for each permission, each context (Local first,
// then one Remote per URL pattern) appends an entry to its command's row. Fails with the first
// permission that names no known command.
Result<ResolvedTable> resolve_capabilities(const std::vector<Capability>& caps);

}  // namespace corvane::config
