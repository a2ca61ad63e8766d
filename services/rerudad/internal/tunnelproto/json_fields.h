#pragma once
// Reading typed members of a decoded JSON object, for the message codecs of this package. A
// member that is absent or null leaves the target as it is (so it reads as 0 or the empty text);
// a member of another JSON type is an error describing the fault. Numbers must be integers that
// fit in 64 bits. Internal to tunnelproto.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/common/error.h"

namespace rerudad::tunnelproto::json_fields {

corvane::Result<void> Read(const nlohmann::json& object, std::string_view key, std::string& out);
corvane::Result<void> Read(const nlohmann::json& object, std::string_view key, std::int64_t& out);
corvane::Result<void> Read(const nlohmann::json& object, std::string_view key,
                           std::vector<std::string>& out);
corvane::Result<void> Read(const nlohmann::json& object, std::string_view key,
                           std::map<std::string, std::string>& out);

// Compact JSON of `value`; an error instead of an exception when a text is not valid UTF-8.
corvane::Result<std::string> dump(const nlohmann::json& value);

}  // namespace rerudad::tunnelproto::json_fields
