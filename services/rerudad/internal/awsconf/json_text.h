#pragma once
// The string member `key` of a JSON answer, or "" when the value is no object, lacks the member
// or holds something else there. Credential answers are read this way, so a malformed answer
// reads as missing fields.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace rerudad::awsconf {

inline std::string jsonText(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace rerudad::awsconf
