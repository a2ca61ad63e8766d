#pragma once
// The guard's one error kind. Every refusal of the guarded dialer is "destination is forbidden: "
// and a detail, and `IsForbidden` recognises it through any context put in front; callers report
// such a dial as "blocked", any other dial error as a dial failure. Thread-safe.

#include <string_view>

#include "corvane/common/error.h"

namespace rerudad::guard {

inline constexpr std::string_view ErrForbidden = "destination is forbidden";

corvane::Error Forbidden(std::string_view detail);
bool IsForbidden(const corvane::Error& error);

}  // namespace rerudad::guard
