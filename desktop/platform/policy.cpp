/*
 * Looks a policy value up by name in JSON files, reading them afresh on each call. A file passes
 * checks of kind and size, is parsed with duplicate names refused, and then the one member is
 * checked against the wanted type. The outcome is a value, absent or unreadable, and the
 * difference steers read_policy_value: only absent lets the search move on to the user file.
 */
#include <sys/stat.h>

#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvane/common/atomic_file.h"
#include "corvane/platform/policy.h"
#include "corvane/platform/xdg_dirs.h"

namespace corvane::platform {
namespace {

// A policy file is small; anything bigger is not one.
constexpr std::size_t kPolicyFileLimit = 1 << 20;

// Parses the file, refusing a name given twice: which of two values a registry would hold is
// unknowable, so the value counts as unreadable rather than guessed.
std::optional<nlohmann::json> parse_policy(const std::string& text, std::string* why) {
  // One set of names per nesting depth. An object starting at depth 0 owns seen[0], and its keys
  // arrive at depth 1, hence the minus one below.
  std::vector<std::set<std::string>> seen;
  bool duplicate = false;
  auto cb = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      seen.resize(static_cast<std::size_t>(depth) + 1);
      // Clearing lets sibling objects reuse names: in {"a":{"x":1},"b":{"x":2}} the second x is no
      // duplicate.
      seen[static_cast<std::size_t>(depth)].clear();
    } else if (event == E::key) {
      auto& names = seen[static_cast<std::size_t>(depth) - 1];
      if (!names.insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  auto doc = nlohmann::json::parse(text, cb, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    *why = "not valid JSON";
    return std::nullopt;
  }
  // A repeat at any depth rejects the whole file, even for a lookup of some other name.
  if (duplicate) {
    *why = "a name appears twice";
    return std::nullopt;
  }
  if (!doc.is_object()) {
    *why = "not a JSON object";
    return std::nullopt;
  }
  return doc;
}

}  // namespace

PolicyFiles default_policy_files() {
  PolicyFiles files;
  files.machine = "/etc/corvane/desktop-policy.json";
  if (auto config = user_config_dir()) files.user = *config / "corvane" / "desktop-policy.json";
  return files;
}

PolicyValue read_policy_file_value(const std::filesystem::path& file, std::string_view name,
                                   PolicyType type) {
  if (file.empty()) return PolicyAbsent{};
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    // Other errors, such as a denied directory, count as unreadable, so a machine file that cannot
    // be examined is not passed over.
    if (errno == ENOENT || errno == ENOTDIR) return PolicyAbsent{};
    return PolicyUnreadable{fmt::format("{}: cannot be examined", file.string())};
  }
  if (!S_ISREG(st.st_mode)) return PolicyUnreadable{file.string() + ": not a regular file"};
  // Checked before reading so that a huge file is not loaded; exactly 1,048,576 bytes still
  // passes.
  if (static_cast<std::size_t>(st.st_size) > kPolicyFileLimit) {
    return PolicyUnreadable{file.string() + ": too large"};
  }
  auto text = files::read_file(file);
  if (!text) {
    // The file may have vanished since the stat; that is absent as well.
    if (text.error().missing) return PolicyAbsent{};
    return PolicyUnreadable{text.error().message};
  }
  std::string why;
  auto doc = parse_policy(*text, &why);
  if (!doc) return PolicyUnreadable{file.string() + ": " + why};
  const auto it = doc->find(std::string(name));
  if (it == doc->end()) return PolicyAbsent{};
  if (type == PolicyType::String) {
    // A JSON null is present with the wrong type, so it is unreadable rather than absent.
    if (!it->is_string()) return PolicyUnreadable{fmt::format("{} is not a string", name)};
    auto s = it->get<std::string>();
    if (s.size() > kPolicyStringLimit) {
      return PolicyUnreadable{fmt::format("{} is longer than {} bytes", name, kPolicyStringLimit)};
    }
    return s;
  }
  // Range is checked before the narrowing cast: 4294967295 passes and 4294967296 is refused
  // instead of wrapping to 0. Negative numbers and fractions such as 1.0 fail the unsigned test.
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xFFFFFFFFu) {
    return PolicyUnreadable{fmt::format("{} is not a number from 0 to 4294967295", name)};
  }
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

PolicyValue read_policy_value(const PolicyFiles& files, std::string_view name, PolicyType type) {
  auto machine = read_policy_file_value(files.machine, name, type);
  // An unreadable machine outcome is returned too, so a broken machine file never hands the
  // decision to the user file.
  if (!std::holds_alternative<PolicyAbsent>(machine)) return machine;
  return read_policy_file_value(files.user, name, type);
}

}  // namespace corvane::platform
