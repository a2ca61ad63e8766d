#pragma once
// The server-access grant as the owner reads it before allowing it, the body that saves it, and
// the reading of the backend's answer. Every text of the backend or the page that is shown must
// pass `displayable_text`: no control characters and no direction marks that could disguise
// who is being let in. Pure; thread-safe.

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "corvane/common/error.h"
#include "corvane/shell/core/backend_http.h"

namespace corvane::desktop {

struct GrantDescription {
  std::string title;
  std::string message;
  bool operator==(const GrantDescription&) const = default;
};

// A JSON text trimmed of white space: not empty, at most 120 characters, no control character
// and no direction mark; nullopt otherwise.
std::optional<std::string> displayable_text(const nlohmann::json& value);

// No limit (nullopt inside), a folder text, or a refusal (unexpected): null, missing or blank
// give no limit; a clean text of at most 500 characters gives its trimmed form.
std::expected<std::optional<std::string>, std::monostate> folder_limit_text(
    const nlohmann::json* value);

// The title and message of the confirmation, or the entry's first fault as the text the page
// receives.
std::expected<GrantDescription, std::string> describe_access_grant(const nlohmann::json& entry,
                                                                   const std::string& org_name);

// {"entry":<entry>,"org_name":<org>} compact, every object's keys in ascending byte order.
std::string grant_save_body(const nlohmann::json& entry, const std::string& org_name);

// The `data` object of a saved grant, or the text the page receives.
std::expected<nlohmann::json, std::string> parse_grant_save_answer(
    const Result<BackendAnswer>& answer);

}  // namespace corvane::desktop
