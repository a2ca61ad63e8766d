#pragma once
// Machine policy, the Linux form of the registry's policy keys: a machine file over a per-user
// file, each a JSON object whose members are the values by name, for example
//   {"OrgServerUrl": "https://corvane.example.com", "RequireServer": 1}
// Files: /etc/corvane/desktop-policy.json (machine) and $XDG_CONFIG_HOME/corvane/
// desktop-policy.json (user). Strings are JSON strings of at most 4,096 bytes; numbers (the
// registry's DWORD) are JSON integers from 0 to 4294967295. Policy is read only from these
// files, never from environment variables. Thread-safe; nothing is cached.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "corvane/common/error.h"

namespace corvane::platform {

inline constexpr std::size_t kPolicyStringLimit = 4096;

struct PolicyFiles {
  std::filesystem::path machine;
  std::filesystem::path user;
};
// The standard files (the user one from $XDG_CONFIG_HOME or $HOME/.config; empty when neither
// is set, which reads as absent).
PolicyFiles default_policy_files();

enum class PolicyType { String, Number };

struct PolicyAbsent {};    // the file or the value does not exist
struct PolicyUnreadable {  // anything else: an unreadable or malformed file, a wrong type, a
  std::string reason;      // string longer than 4,096 bytes, a duplicated name
};
using PolicyValue = std::variant<PolicyAbsent, PolicyUnreadable, std::string, std::uint32_t>;

// One file's outcome for `name` read as `type`.
PolicyValue read_policy_file_value(const std::filesystem::path& file, std::string_view name,
                                   PolicyType type);
// The machine file's outcome when it is a value or unreadable; only when absent there, the
// user file's outcome.
PolicyValue read_policy_value(const PolicyFiles& files, std::string_view name, PolicyType type);

}  // namespace corvane::platform
