#pragma once
// Times as AWS writes them in credential answers: RFC 3339 / ISO 8601 in UTC or with an offset
// ("2026-12-21T20:00:00Z", "2026-12-21T20:00:00.123+00:00"). Pure; thread-safe.

#include <chrono>
#include <optional>
#include <string_view>

namespace rerudad::awsconf {

std::optional<std::chrono::system_clock::time_point> parseAWSTime(std::string_view text);

}  // namespace rerudad::awsconf
